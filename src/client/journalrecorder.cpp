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
        std::vector<journal::Call> calls;
        for (const Waiting& waiting : m_pending)
            calls.push_back(waiting.call);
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
    // Taps come in the order of the turns: an early turn that is not this call's was one whose record was
    // never made.
    bool turned = false;
    while (!m_turnedEarly.empty() && !turned) {
        turned = m_turnedEarly.front() == bytes;
        m_turnedEarly.pop_front();
    }
    // The receiver's gate has checked the call a moment ago, once for the popup and the journal alike; a
    // call refused at a turn that came first fails here too, as its token has run out since.
    const stage::DatagramReading call = stage::ReadDatagram(bytes);
    if (!call.accepted)
        return;
    setMissed(m_missed + 1);
    ++m_numbered;
    if (!turned) {
        if (m_recent.size() >= RecentCapacity)
            m_recent.pop_front();
        m_recent.push_back({bytes, m_numbered, 0, true});
    }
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
    m_pending.push_back({std::move(entry), m_numbered});
    writePending();
}

void JournalRecorder::writePending() {
    m_retry->stop();
    if (!m_journal || m_pending.empty())
        return;
    const std::size_t count = std::min(WriteBatch, m_pending.size());
    std::vector<journal::Call> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        batch.push_back(m_pending[i].call);
    const journal::Result added = m_journal->AddAll(batch);
    if (added) {
        // A call that still waits for its turn can be taken out again when that turn refuses it. Both lists
        // go by the order of arrival.
        auto recent = m_recent.begin();
        for (std::size_t i = 0; i < count && recent != m_recent.end(); ++i) {
            while (recent != m_recent.end() && recent->number < m_pending[i].number)
                ++recent;
            if (recent != m_recent.end() && recent->number == m_pending[i].number)
                recent->id = batch[i].id;
        }
    }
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

std::optional<JournalRecorder::Recent> JournalRecorder::takeRecent(const std::string& bytes) {
    const auto match = std::find_if(m_recent.begin(), m_recent.end(),
                                    [&bytes](const Recent& recent) { return recent.bytes == bytes; });
    if (match == m_recent.end()) {
        // An idle handler comes before the record: the record is told that this turn has passed.
        if (m_turnedEarly.size() >= TurnedEarlyCapacity)
            m_turnedEarly.pop_front();
        m_turnedEarly.push_back(bytes);
        return std::nullopt;
    }
    Recent taken = std::move(*match);
    m_recent.erase(m_recent.begin(), match + 1);
    return taken;
}

void JournalRecorder::announced(const std::string& bytes) {
    (void)takeRecent(bytes);
}

void JournalRecorder::withdraw(const std::string& bytes) {
    const std::optional<Recent> recent = takeRecent(bytes);
    if (!recent)
        return;
    if (recent->missed)
        setMissed(m_missed - 1);
    const auto waiting = std::find_if(m_pending.begin(), m_pending.end(), [&](const Waiting& candidate) {
        return candidate.number == recent->number;
    });
    if (waiting != m_pending.end()) {
        m_pending.erase(waiting);
        return;
    }
    if (!m_journal || recent->id == 0)
        return;
    const journal::Result removed = m_journal->Delete({recent->id});
    if (!removed) {
        report(removed.error);
        return;
    }
    recorded(); // the list shows the journal as it is now
}

std::int64_t JournalRecorder::ended(const std::string& msn, const std::string& caller,
                                    const std::string& outcome) {
    // Only calls in the journal: one still waiting for a held journal keeps its outcome unknown.
    if (!m_journal)
        return 0;
    // The client's own clock, not the time the message names: the message is nobody's word, and the
    // server's clock may differ from ours.
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const journal::OutcomeResult set =
        m_journal->SetOutcome(msn, caller, outcome, nowMs - EndWindowMs, nowMs);
    if (!set) {
        report(set.error);
        return 0;
    }
    if (set.id == 0)
        return 0;
    if (set.unseen && outcome == journal::OutcomeAnsweredElsewhere) {
        const auto recent = std::find_if(m_recent.begin(), m_recent.end(),
                                         [&set](const Recent& candidate) { return candidate.id == set.id; });
        if (recent == m_recent.end() || recent->missed) {
            if (recent != m_recent.end())
                recent->missed = false;
            setMissed(std::max<std::int64_t>(m_missed - 1, 0));
        }
    }
    recorded(); // the list shows the outcome
    return set.id;
}

void JournalRecorder::markAllSeen() {
    for (Recent& recent : m_recent)
        recent.missed = false;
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
