#pragma once
// The general error report: what no handler catches is shown in a message box and logged as "! " + text,
// and the program goes on.
#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace ringcast::ui {

// Where the report's "! " line goes (the main window's loggen); empty: no log line.
void SetErrorLogSink(std::function<void(const QString&)> sink);
// Logs "! " + text and shows text in a message box (through ShowMessageBox, so tests can record it).
void ReportError(const QString& text);
// The text of the exception being handled, for ReportError.
QString CurrentExceptionText();

// Runs action; whatever it throws goes to the report. True when it ran through.
template <class Action> bool ReportErrors(Action&& action) noexcept {
    try {
        action();
        return true;
    } catch (...) {
        ReportError(CurrentExceptionText());
        return false;
    }
}

// Application object of both programs: it speaks German in Qt's own dialogs too (when Qt's translation is
// installed), and its notify() catches what escapes an event handler and reports it instead of letting it
// end the program.
class ErrorReportingApplication : public QApplication {
    Q_OBJECT
public:
    ErrorReportingApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace ringcast::ui
