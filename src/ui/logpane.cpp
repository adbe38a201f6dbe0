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
#include <QTimer>

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ringcast::ui {

namespace {

// The copy of the log on standard error. Whoever reads it may stop reading (a full pipe, a terminal held
// with Ctrl-S), and a program that waits for them stops announcing calls; so nothing here ever waits.
// What finds no room waits in a backlog of our own (up to LogPane::EchoBacklogBytes) and goes out as soon as
// the reader takes more; lines beyond that are dropped and counted, and the count is written as a line of its
// own where they were lost. Lines go out whole and in order, never torn or mixed.
//
// Non-blocking writes need a file description of our own: switching fd 2 itself to non-blocking would
// switch the terminal or pipe of every process sharing it (the shell included). So pipes and terminals are
// opened once more through /proc, sockets (the journal) are written with MSG_DONTWAIT, and regular files,
// which never keep a writer waiting, are written as they are. Standard error is looked at before each
// line, so a redirection made while the program runs is followed.
class StandardErrorEcho {
public:
    static StandardErrorEcho& instance() {
        static StandardErrorEcho echo;
        return echo;
    }

    ~StandardErrorEcho() {
        // At the end of the program a reader that is still there gets the rest; one that is not does not
        // hold up the end for long.
        while (!m_backlog.empty() && m_full) {
            pollfd ready{m_kind == Kind::Reopened ? m_fd : STDERR_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, 500) != 1)
                break;
            drain();
        }
        forget();
    }

    // Writes one line (the newline is added), keeps it for later or counts it as dropped.
    void write(const QString& line) {
        follow();
        drain();
        std::string bytes = line.toUtf8().toStdString();
        bytes += '\n';
        if (m_backlog.empty()) {
            m_backlog.push_back({std::move(bytes), 0, {}});
            m_backlogBytes = m_backlog.back().bytes.size();
            drain();
        } else if (m_backlogBytes + bytes.size() <= LogPane::EchoBacklogBytes) {
            m_backlogBytes += bytes.size();
            m_backlog.push_back({std::move(bytes), 0, {}});
        } else {
            Waiting& last = m_backlog.back();
            if (last.droppedAfter++ == 0)
                last.droppedStamp = LogPane::StampedLine(QString()).toUtf8().toStdString();
        }
    }

    // Writes what waits, as far as there is room.
    void flush() {
        follow();
        drain();
    }

    // True while something waits for room that the reader may still make.
    bool waiting() const { return !m_backlog.empty() && m_full; }

private:
    enum class Kind { Direct, Socket, Reopened, Polled };

    struct Waiting {
        std::string bytes;
        unsigned long long droppedAfter; // lines dropped for a full backlog after this one
        std::string droppedStamp;        // the stamp of the first of them
    };

    // Writes from the front of the backlog until it is empty or there is no room.
    void drain() {
        while (!m_backlog.empty()) {
            Waiting& front = m_backlog.front();
            while (m_written < front.bytes.size()) {
                ssize_t n = writeNow(front.bytes.data() + m_written, front.bytes.size() - m_written);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // Full: the reader may make room again. Anything else (closed, broken): it will not.
                    m_full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    return;
                }
                m_written += static_cast<std::size_t>(n);
            }
            m_written = 0;
            unsigned long long dropped = front.droppedAfter;
            std::string stamp = std::move(front.droppedStamp);
            m_backlogBytes -= front.bytes.size();
            m_backlog.pop_front();
            if (dropped > 0) {
                QString count = dropped == 1
                                    ? QStringLiteral("! 1 Zeile der Ausgabe verworfen.")
                                    : QStringLiteral("! %1 Zeilen der Ausgabe verworfen.").arg(dropped);
                m_backlog.push_front({stamp + count.toUtf8().toStdString() + '\n', 0, {}});
                m_backlogBytes += m_backlog.front().bytes.size();
            }
        }
        m_full = false;
    }

    ssize_t writeNow(const char* data, std::size_t size) {
        switch (m_kind) {
        case Kind::Direct:
            return ::write(STDERR_FILENO, data, size);
        case Kind::Socket:
            return ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Kind::Reopened:
            return ::write(m_fd, data, size);
        case Kind::Polled: {
            // Without a description of our own: write only what a pipe takes at once when it is writable.
            pollfd ready{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP)) != 0) {
                errno = EPIPE;
                return -1;
            }
            if ((ready.revents & POLLOUT) == 0) {
                errno = EAGAIN;
                return -1;
            }
            return ::write(STDERR_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
        }
        }
        return -1;
    }

    // Picks the way of writing for what standard error is now.
    void follow() {
        struct stat now {};
        if (::fstat(STDERR_FILENO, &now) != 0) {
            forget();
            m_kind = Kind::Direct; // closed: writes fail and lines are counted
            return;
        }
        if (m_known && now.st_dev == m_device && now.st_ino == m_inode && now.st_mode == m_mode)
            return;
        forget();
        m_known = true;
        m_device = now.st_dev;
        m_inode = now.st_ino;
        m_mode = now.st_mode;
        // A line begun on the old target goes out whole on the new one.
        m_written = 0;
        if (S_ISSOCK(now.st_mode)) {
            m_kind = Kind::Socket;
        } else if (S_ISFIFO(now.st_mode) || S_ISCHR(now.st_mode)) {
            m_fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            m_kind = m_fd >= 0 ? Kind::Reopened : Kind::Polled;
        } else {
            m_kind = Kind::Direct;
        }
    }

    void forget() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_known = false;
    }

    Kind m_kind = Kind::Direct;
    int m_fd = -1;
    bool m_known = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    mode_t m_mode = 0;
    std::deque<Waiting> m_backlog;
    std::size_t m_backlogBytes = 0;
    std::size_t m_written = 0; // of the backlog's first line
    bool m_full = false;       // the last write found no room
};

// How often a pane retries while output waits for room.
constexpr int EchoRetryMs = 100;

} // namespace

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Long lines wrap inside the pane; each one still counts as one line of the log.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
    connect(this, &QPlainTextEdit::textChanged, this, &LogPane::logChange);
    m_echoRetry = new QTimer(this);
    m_echoRetry->setInterval(EchoRetryMs);
    // Once the reader takes output again, the count of dropped lines should not wait for the next line.
    connect(m_echoRetry, &QTimer::timeout, this, [this] {
        StandardErrorEcho& echo = StandardErrorEcho::instance();
        echo.flush();
        if (!echo.waiting())
            m_echoRetry->stop();
    });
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
    // Linux programs are read through their standard error; one line per log entry.
    echo(line);
    appendPlainText(line);
}

void LogPane::trace(const QString& text) {
    echo(StampedLine(text));
}

void LogPane::echo(const QString& line) {
    if (!m_echo)
        return;
    StandardErrorEcho& echo = StandardErrorEcho::instance();
    echo.write(TerminalSafe(line));
    if (echo.waiting() && !m_echoRetry->isActive())
        m_echoRetry->start();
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
    // Block by block, each as it stands: the plain-text form of the whole document would turn a no-break
    // space into a blank and split a line at a line separator (U+2028).
    QStringList out;
    if (document()->isEmpty())
        return out;
    out.reserve(document()->blockCount());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        out.append(block.text());
    return out;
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

#include "moc_logpane.cpp"
