#include "ui/errorreport.h"

#include "stage/text.h"
#include "ui/qttranslation.h"
#include "ui/system.h"

#include <stdexcept>

namespace ringcast::ui {
namespace {

std::function<void(const QString&)>& logSink() {
    static std::function<void(const QString&)> sink;
    return sink;
}

} // namespace

void SetErrorLogSink(std::function<void(const QString&)> sink) {
    logSink() = std::move(sink);
}

void ReportError(const QString& text) {
    try {
        if (logSink())
            logSink()(QStringLiteral("! ") + text);
        QString title = QApplication::applicationName();
        ShowMessageBox(nullptr, title, text, MessageKind::Error);
    } catch (...) {
        // The report itself must never throw into Qt.
    }
}

QString CurrentExceptionText() {
    return QString::fromStdString(stage::CurrentExceptionText());
}

ErrorReportingApplication::ErrorReportingApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Without the translation package Qt's dialogs stay English; nothing else depends on it.
    InstallQtTranslation(*this, QtTranslationsFolder());
}

bool ErrorReportingApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportError(CurrentExceptionText());
        return false;
    }
}

} // namespace ringcast::ui

#include "moc_errorreport.cpp"
