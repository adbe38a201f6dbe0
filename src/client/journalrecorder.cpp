#include "client/journalrecorder.h"

#include "stage/codepage.h"
#include "stage/datagram.h"
#include "stage/settings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace ringcast::client {

namespace {

// The datagram's texts are Windows-1252; the journal keeps UTF-8.
std::string utf8(const std::string& cp1252) {
    return stage::Cp1252ToUtf8(cp1252);
}

std::string callCount(std::int64_t count) {
    return count == 1 ? std::string("1 Anruf") : std::to_string(count) + " Anrufe";
}

} // namespace

std::size_t MaxCallsSetting(const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value == 0 ||
        value > JournalRecorder::LargestMaxCalls)
        return JournalRecorder::DefaultMaxCalls;
    return value;
}

JournalRecorder::JournalRecorder(std::function<void(const std::string&)> log,
                                 std::unique_ptr<stage::Timer> retry)
    : m_log(std::move(log)), m_retry(std::move(retry)) {}

JournalRecorder::~JournalRecorder() {
    // One last try for calls still waiting, without a word: the windows that would show it are going.
    if (m_journal && !m_pending.empty()) {
        std::vector<journal::Call> calls(m_pending.begin(), m_pending.end());
        (void)m_journal->AddAll(calls);
    }
}

void JournalRecorder::open(std::size_t maxCalls) {
    journal::OpenResult opened = journal::Journal::Open(stage::ProgramBasePath() + "db", maxCalls);
    if (!opened) {
        m_journal.reset();
        m_unavailable = opened.error;
        report(opened.error);
        return;
    }
    m_journal = std::move(opened.journal);
    m_unavailable.clear();
    // Calls that nobody has looked at since the last run still count as missed.
    const journal::Result unseen = m_journal->UnseenCount();
    if (unseen)
        setMissed(unseen.value);
    else
        report(unseen.error);
}

void JournalRecorder::record(const std::string& bytes, Arrival via) {
    ++m_taken;
    const std::int64_t receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    // The receiver's gate has checked the call a moment ago, once for the popup and the journal alike.
    const stage::DatagramReading call = stage::ReadDatagram(bytes);
    if (!call.accepted)
        return;
    setMissed(m_missed + 1);
    if (!m_journal)
        return;
    journal::Call entry;
    entry.receivedMs = receivedMs;
    entry.timestamp = utf8(call.timestamp);
    entry.msn = utf8(call.msn);
    entry.caller = utf8(call.callerNumber);
    entry.type = utf8(call.callType);
    entry.name = utf8(call.name);
    entry.via = via == Arrival::Mqtt ? "MQTT" : "UDP";
    entry.seen = false;
    // Behind the calls that wait already, so the journal keeps the order of arrival; they get their turn
    // first, so a journal that has just become free makes room before a waiting call would be dropped.
    if (!m_pending.empty())
        writePending();
    if (m_pending.size() >= m_pendingCapacity) {
        m_pending.pop_front();
        if (m_dropped++ == 0)
            log("! Mehr als " + std::to_string(m_pendingCapacity) +
                " Anrufe warten auf die Anrufliste: die ältesten gehen verloren.");
    }
    m_pending.push_back(std::move(entry));
    writePending();
}

void JournalRecorder::writePending() {
    m_retry->stop();
    if (!m_journal || m_pending.empty())
        return;
    const std::size_t count = std::min(WriteBatch, m_pending.size());
    std::vector<journal::Call> batch(m_pending.begin(),
                                     m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    const journal::Result added = m_journal->AddAll(batch);
    if (added.busy) {
        // Another program holds the journal (a backup, an editor, a script): the calls wait, and the next
        // announcement does not wait for it.
        if (!m_held) {
            m_held = true;
            log("! " + added.error + ". Die Anrufe werden eingetragen, sobald die Anrufliste frei ist.");
        }
        m_retry->start(std::chrono::milliseconds(RetryIntervalMs), [this] { writePending(); });
        return;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    if (added) {
        m_lastProblem.clear(); // the journal works again: a later failure is news
        if (m_held)
            m_late += static_cast<std::int64_t>(count);
        recorded();
    } else {
        // Anything but another program (a full disk, a damaged file) fails the same way when tried again:
        // these calls are lost, as a single call is.
        report(added.error);
    }
    if (!m_pending.empty()) {
        m_retry->start(std::chrono::milliseconds(0), [this] { writePending(); });
        return;
    }
    if (m_held || m_dropped > 0) {
        const std::string late = "Die Anrufliste ist wieder frei: " + callCount(m_late) + " nachgetragen";
        if (m_dropped > 0)
            log("! " + late +
                (m_dropped == 1 ? std::string(", 1 ging verloren.")
                                : ", " + std::to_string(m_dropped) + " gingen verloren."));
        else
            log("< " + late + ".");
    }
    m_held = false;
    m_late = 0;
    m_dropped = 0;
}

void JournalRecorder::markAllSeen() {
    if (m_journal) {
        const journal::Result marked = m_journal->MarkAllSeen();
        if (!marked)
            report(marked.error);
    }
    setMissed(0);
}

void JournalRecorder::report(const std::string& problem) {
    // A full disk fails every call the same way; the user needs to hear it once, not once per call.
    if (problem.empty() || problem == m_lastProblem)
        return;
    m_lastProblem = problem;
    log("! " + problem);
}

void JournalRecorder::setMissed(std::int64_t missed) {
    if (missed == m_missed)
        return;
    m_missed = missed;
    if (m_missedChanged)
        m_missedChanged(m_missed);
}

void JournalRecorder::recorded() const {
    for (const auto& listener : m_recordedListeners)
        listener();
}

} // namespace ringcast::client
