// Ringcast_Client: wires the application object, the paths beside the program and the main window.
#include "client/umain.h"
#include "stage/settings.h"
#include "ui/errorreport.h"
#include "ui/stopsignals.h"

#include <QApplication>

int main(int argc, char** argv) {
    ringcast::ui::ErrorReportingApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ringcast_Client"));
    // The popup or the about window may be the last visible window while the main window sits in the tray;
    // only closing the main window ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    stage::InitProgramPaths();

    ringcast::client::TForm1 form1;
    QObject::connect(&form1, &ringcast::client::TForm1::closed, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    ringcast::ui::SetErrorLogSink([&form1](const QString& text) { form1.loggen(text); });
    // Stopped as a service (or with Ctrl-C): ends like Datei/Beenden, so the window positions are saved.
    ringcast::ui::StopSignals stopSignals([&form1](const QString& name) {
        form1.loggen(QStringLiteral("> Beendet durch Signal %1.").arg(name));
        form1.close();
    });
    // A settings file that cannot be read does not stop the start-up: it is reported once, and every setting
    // takes its default. Whatever else the start-up throws ends it where it happened and is reported; the
    // window comes up all the same.
    ringcast::ui::ReportErrors([&] { form1.startUp(); });
    form1.showAtStart();
    int rc = QApplication::exec();
    ringcast::ui::SetErrorLogSink(nullptr);
    return rc;
}
