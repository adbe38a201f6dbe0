#include "ui/logpane.h"

#include "stage/clock.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "ui/settingswrites.h"

#include <QAction>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cstdio>

namespace ringcast::ui {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Long lines wrap inside the pane; each one still counts as one line of the log.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
    connect(this, &QPlainTextEdit::textChanged, this, &LogPane::logChange);
}

QString LogPane::StampedLine(const QString& text) {
    stage::LocalTime now = stage::Now();
    std::string stamp = "[" + stage::DateText(now) + " " + stage::TimeText(now).substr(0, 5) + "] ";
    return QString::fromLatin1(stamp.data(), static_cast<qsizetype>(stamp.size())) + text;
}

QString LogPane::TerminalSafe(const QString& line) {
    // Log texts carry caller names from the network; control characters written as they are could move the
    // cursor, retitle the terminal or split one entry into several lines of the journal.
    QString out;
    out.reserve(line.size());
    for (QChar c : line) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F))
            out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void LogPane::loggen(const QString& text) {
    QString line = StampedLine(text);
    if (m_echo) {
        // Linux programs are read through their standard error; one line per log entry.
        QByteArray bytes = TerminalSafe(line).toUtf8();
        bytes.append('\n');
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
    appendPlainText(line);
}

void LogPane::logChange() {
    if (m_inChange)
        return; // removing lines below changes the text again
    m_inChange = true;
    QTextDocument* doc = document();
    while (doc->blockCount() > MaxLines) {
        QTextCursor cursor(doc);
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    m_inChange = false;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

QStringList LogPane::lines() const {
    if (document()->isEmpty())
        return {};
    return toPlainText().split(QLatin1Char('\n'));
}

DebugSwitch::DebugSwitch(QAction* action, DebugTexts texts, std::function<void(const QString&)> log,
                         QObject* parent)
    : QObject(parent), m_action(action), m_texts(std::move(texts)), m_log(std::move(log)) {
    m_action->setCheckable(true);
    m_action->setChecked(false);
    // A checkable action has already inverted its check mark when triggered is emitted.
    connect(m_action, &QAction::triggered, this, &DebugSwitch::changed);
}

bool DebugSwitch::isOn() const {
    return m_action->isChecked();
}

void DebugSwitch::click() {
    m_action->trigger();
}

void DebugSwitch::restore() {
    if (ReadSettingOrDefault("optionen", "debug") == "1")
        click();
}

void DebugSwitch::changed(bool on) {
    SettingsWrites().write("optionen", "debug", stage::BoolText(on));
    if (m_log)
        m_log(on ? m_texts.switchedOn : m_texts.switchedOff);
}

} // namespace ringcast::ui
