#pragma once
// The client's memory of calls: every call the client accepts goes into the journal
// (stage::ProgramBasePath() + "db") the moment it arrives, also while the popup of an earlier call is still
// open, and the calls that came since the user last looked at the list are counted for the tray.
#include "client/logsink.h"
#include "client/udpreceiver.h"
#include "journal/journal.h"
#include "signing/callcheck.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace ringcast::client {

class JournalRecorder : public QObject {
    Q_OBJECT
public:
    // The journal's size when the settings say nothing usable: [anrufliste] max_anrufe.
    static constexpr std::size_t DefaultMaxCalls = journal::Journal::DefaultMaxCalls;
    static constexpr std::size_t LargestMaxCalls = 10000000;

    explicit JournalRecorder(LogSink log, QObject* parent = nullptr);
    ~JournalRecorder() override;

    // Opens the journal. One that cannot be opened is said once in the log and the client goes on without
    // it: calls are still announced, only not remembered.
    void open();
    // Null while there is no journal.
    journal::Journal* journal() const { return m_journal.get(); }
    // Why there is no journal (empty before open() and when it opened).
    const QString& unavailableReason() const { return m_unavailable; }

    // The same key as the main window's check: a call that the popup would not show is not recorded either.
    void setKey(const signing::KeyFile& file) { m_check.SetKey(file); }

    // The receiver's arrival tap: records a datagram that is an accepted call.
    void record(const std::string& bytes, Arrival via);

    // Calls that came since the list was last looked at.
    std::int64_t missed() const { return m_missed; }
    // The user looks at the list: every call counts as seen from now on.
    void markAllSeen();

signals:
    // A call was stored (the list shows it).
    void recorded();
    void missedChanged(std::int64_t missed);

private:
    // A problem of the journal in the log, once for as long as the same problem lasts.
    void report(const std::string& problem);
    void setMissed(std::int64_t missed);

    LogSink m_log;
    std::unique_ptr<journal::Journal> m_journal;
    signing::CallCheck m_check;
    QString m_unavailable;
    std::string m_lastProblem;
    std::int64_t m_missed = 0;
};

// [anrufliste] max_anrufe as a number of calls; anything but a whole number from 1 to LargestMaxCalls
// gives the default.
std::size_t MaxCallsSetting(const std::string& text);

} // namespace ringcast::client
