#pragma once
// The client's memory of calls: every call the client accepts goes into the journal
// (stage::ProgramBasePath() + "db") the moment it arrives, also while the popup of an earlier call is still
// open, and the calls that came since the user last looked at the list are counted for the tray.
//
// The journal is written on the main thread, between announcements, so it never waits for another program
// that holds the file: a call that cannot be written at once waits here (in order, up to PendingCapacity
// calls) and goes in before the next call, or when the retry timer finds the journal free again.
#include "client/udpreceiver.h"
#include "journal/journal.h"
#include "stage/timer.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ringcast::client {

class JournalRecorder {
public:
    // The journal's size when the settings say nothing usable: [anrufliste] max_anrufe.
    static constexpr std::size_t DefaultMaxCalls = journal::Journal::DefaultMaxCalls;
    static constexpr std::size_t LargestMaxCalls = 10000000;
    // Calls that may wait for a journal another program holds; beyond that the oldest are dropped.
    static constexpr std::size_t PendingCapacity = 10000;
    // How often waiting calls are tried again, besides before each new call.
    static constexpr int RetryIntervalMs = 1000;
    // Waiting calls written in one transaction; the rest follow in the next turn of the event loop, so a
    // long backlog never holds up an announcement for long.
    static constexpr std::size_t WriteBatch = 500;

    // log takes lines for the log (UTF-8); retry runs the later attempts for a held journal.
    JournalRecorder(std::function<void(const std::string&)> log, std::unique_ptr<stage::Timer> retry);
    ~JournalRecorder();
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;

    // Opens the journal, keeping at most maxCalls. One that cannot be opened is said once in the log and the
    // client goes on without it: calls are still announced, only not remembered.
    void open(std::size_t maxCalls);
    // Null while there is no journal.
    journal::Journal* journal() const { return m_journal.get(); }
    // Why there is no journal (empty before open() and when it opened).
    const std::string& unavailableReason() const { return m_unavailable; }

    // The receiver's arrival tap: records a datagram that passed the receiver's gate.
    void record(const std::string& bytes, Arrival via);

    // A recorded call had its turn and was announced: it stays in the journal.
    void announced(const std::string& bytes);
    // A recorded call was refused at its turn (its token ran out while it waited behind a popup): it was
    // never announced, so it leaves the journal (or the calls waiting for it) and the count of missed calls.
    void withdraw(const std::string& bytes);

    // Calls accepted but not in the journal yet, because another program holds it.
    std::size_t pending() const { return m_pending.size(); }
    // Calls handed to record() since the program started, whatever became of them.
    std::uint64_t taken() const { return m_taken; }
    // The most calls that wait (PendingCapacity unless a test makes it small); at least one.
    void setPendingCapacity(std::size_t capacity) { m_pendingCapacity = capacity == 0 ? 1 : capacity; }

    // How long after a call arrived its end may still come: a call rings a few minutes at most.
    static constexpr std::int64_t EndWindowMs = 10 * 60 * 1000;
    // The broker told how a call ended (outcome journal::OutcomeMissed or OutcomeAnsweredElsewhere): the
    // newest call from caller to msn of the last EndWindowMs that has no outcome yet takes it. Nothing else
    // changes; a call answered elsewhere no longer counts as missed. The id of that call, 0 when none.
    std::int64_t ended(const std::string& msn, const std::string& caller, const std::string& outcome);

    // Calls that came since the list was last looked at, except those known to be answered elsewhere.
    std::int64_t missed() const { return m_missed; }
    // The user looks at the list: every call counts as seen from now on.
    void markAllSeen();

    // Told after calls were stored (the list shows them), and after every change of missed().
    void onRecorded(std::function<void()> listener) { m_recordedListeners.push_back(std::move(listener)); }
    void onMissedChanged(std::function<void(std::int64_t)> listener) {
        m_missedChanged = std::move(listener);
    }

private:
    // A recorded call until its turn comes; turns come in the order of arrival, so the oldest are first.
    struct Recent {
        std::string bytes;
        std::uint64_t number = 0; // of the record, to find it among the calls that wait for the journal
        std::int64_t id = 0;      // in the journal, once written
        bool missed = true;       // counted in missed()
    };
    // Takes the record of a call whose turn came, and those before it that never got one (dropped from a
    // full queue, or the receiver was stopped); empty when the call was not recorded.
    std::optional<Recent> takeRecent(const std::string& bytes);
    static constexpr std::size_t TurnedEarlyCapacity = 64;
    // Calls recorded that may still have their turn: as many as can wait in the receiver and its tap.
    static constexpr std::size_t RecentCapacity = UdpReceiver::QueueCapacity + UdpReceiver::TapCapacity;

    struct Waiting {
        journal::Call call;
        std::uint64_t number = 0;
    };

    // A problem of the journal in the log, once for as long as the same problem lasts.
    void report(const std::string& problem);
    void setMissed(std::int64_t missed);
    // Writes the waiting calls (a batch of them) unless another program still holds the journal.
    void writePending();

    void log(const std::string& line) const {
        if (m_log)
            m_log(line);
    }
    void recorded() const;

    std::function<void(const std::string&)> m_log;
    std::unique_ptr<stage::Timer> m_retry;
    std::vector<std::function<void()>> m_recordedListeners;
    std::function<void(std::int64_t)> m_missedChanged;
    std::unique_ptr<journal::Journal> m_journal;
    std::string m_unavailable;
    std::string m_lastProblem;
    std::int64_t m_missed = 0;
    std::uint64_t m_taken = 0;
    std::deque<Waiting> m_pending;
    std::deque<Recent> m_recent;
    // Calls whose turn came before their record (an idle handler goes first): their records need no turn
    // any more. Oldest first; a few at most.
    std::deque<std::string> m_turnedEarly;
    std::uint64_t m_numbered = 0;
    std::size_t m_pendingCapacity = PendingCapacity;
    // Since the journal was last free: whether the log said it is held, how many calls were written late
    // and how many waiting calls were dropped.
    bool m_held = false;
    std::int64_t m_late = 0;
    std::int64_t m_dropped = 0;
};

// [anrufliste] max_anrufe as a number of calls; anything but a whole number from 1 to LargestMaxCalls
// gives the default.
std::size_t MaxCallsSetting(const std::string& text);

} // namespace ringcast::client
