// Ringcast_Server: wires the application object, the main window and its start-up.
#include "server/UMain.h"
#include "server/capiqt.h"
#include "stage/settings.h"
#include "ui/errorreport.h"
#include "ui/stopsignals.h"

int main(int argc, char** argv) {
    stage::InitProgramPaths();
    ringcast::ui::ErrorReportingApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Ringcast_Server"));
    // Only closing the main window ends the program; its modal windows close while it is hidden.
    app.setQuitOnLastWindowClosed(false);

    ringcast::server::ShowCapiBoxesAsMessageBoxes();
    ringcast::server::TForm1 form1;
    QObject::connect(&form1, &ringcast::server::TForm1::closed, &app, &QCoreApplication::quit);
    // Stopped as a service (or with Ctrl-C): ends like Datei/Beenden, so the CAPI application is released
    // and the window positions are saved.
    ringcast::ui::StopSignals stopSignals([&form1](const QString& name) {
        form1.loggen(QStringLiteral("> Beendet durch Signal %1.").arg(name));
        form1.close();
    });
    // A start-up failure (an unreadable settings file, an index that cannot be written) is reported;
    // the program still comes up so the user can see and fix it.
    ringcast::ui::ReportErrors([&] { form1.startUp(); });
    form1.showAtStart();
    return app.exec();
}
