#pragma once
// The main window's log pane and its debug switch, shared by both programs.
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <functional>

class QAction;
class QTimer;

namespace ringcast::ui {

// Read-only pane holding the newest 255 stamped lines; every line is also written to standard error, without
// ever waiting for whoever reads it: lines that find no room there are counted, and the count follows as a
// line "! N Zeilen der Ausgabe verworfen." once there is room again.
class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MaxLines = 255;
    // Output for standard error that waits for its reader, at most; lines beyond it are dropped and counted.
    static constexpr std::size_t EchoBacklogBytes = 256u << 10;

    explicit LogPane(QWidget* parent = nullptr);

    // Appends "[yyyy.mm.dd hh:mm] " + text (the stamp from stage's clock).
    void loggen(const QString& text);
    // A line for standard error only (stamped, through the same echo): detail for whoever reads the program's
    // output, such as the reason behind a log line whose wording is fixed.
    void trace(const QString& text);
    // Runs after every change of the text: drops the oldest lines beyond MaxLines, shows the newest one.
    void logChange();
    // The pane's lines, oldest first, each exactly as it was logged; an empty pane has none.
    QStringList lines() const;

    // The echo to standard error is on by default; a program's tests may switch it off.
    void setEchoToStandardError(bool on) { m_echo = on; }

    // The stamped line for a text at the clock's current time.
    static QString StampedLine(const QString& text);
    // The line as it goes to standard error: control characters written as \xNN, so one entry stays one
    // line and a caller's name cannot drive the terminal.
    static QString TerminalSafe(const QString& line);

private:
    void echo(const QString& line);

    bool m_echo = true;
    bool m_inChange = false;
    QTimer* m_echoRetry;
};

// The texts one program logs when its debug switch changes.
struct DebugTexts {
    QString switchedOn;
    QString switchedOff;
};
inline const DebugTexts ServerDebugTexts{QStringLiteral("Debug ist eingeschaltet."),
                                         QStringLiteral("Debug ist nun abgeschaltet.")};
inline const DebugTexts ClientDebugTexts{QStringLiteral("Debug ist nun aktiviert."),
                                         QStringLiteral("Debug ist nun deaktiviert.")};

// The Log/Debug menu entry: its check mark is the debug mode; each change is stored under
// [optionen] debug in the settings file at once and logged.
class DebugSwitch : public QObject {
    Q_OBJECT
public:
    // action becomes checkable and is driven from here; log receives the switched-on/off lines.
    DebugSwitch(QAction* action, DebugTexts texts, std::function<void(const QString&)> log,
                QObject* parent = nullptr);

    bool isOn() const;
    // Same as the user clicking the entry: inverts, stores and logs.
    void click();
    // Start-up: switches on (through click) exactly when the stored "debug" is "1".
    void restore();

private:
    void changed(bool on);

    QAction* m_action;
    DebugTexts m_texts;
    std::function<void(const QString&)> m_log;
};

} // namespace ringcast::ui
