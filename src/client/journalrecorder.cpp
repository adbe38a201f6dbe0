#include "client/journalrecorder.h"

#include "stage/datagram.h"
#include "stage/settings.h"
#include "ui/codepage.h"
#include "ui/settingswrites.h"

#include <charconv>
#include <chrono>

namespace ringcast::client {

namespace {

// The datagram's texts are Windows-1252; the journal keeps UTF-8.
std::string utf8(const std::string& cp1252) {
    return ui::FromCp1252(cp1252).toStdString();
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

JournalRecorder::JournalRecorder(LogSink log, QObject* parent) : QObject(parent), m_log(std::move(log)) {}

JournalRecorder::~JournalRecorder() = default;

void JournalRecorder::open() {
    const std::size_t maxCalls = MaxCallsSetting(ui::ReadSettingOrDefault("anrufliste", "max_anrufe"));
    journal::OpenResult opened = journal::Journal::Open(stage::ProgramBasePath() + "db", maxCalls);
    if (!opened) {
        m_journal.reset();
        m_unavailable = QString::fromStdString(opened.error);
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
    const std::int64_t receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    const stage::DatagramReading call = stage::ReadDatagram(bytes);
    if (!call.accepted)
        return;
    // The same decision the popup gets: what it would not show (unsigned, forged, repeated) is no call.
    if (m_check.Check(call, signing::ReplayGuard::Clock::now(), bytes) != signing::CallCheck::Outcome::Show)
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
    const journal::Result added = m_journal->Add(entry);
    if (!added) {
        report(added.error);
        return;
    }
    m_lastProblem.clear(); // the journal works again: a later failure is news
    emit recorded();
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
    m_log.log(QStringLiteral("! ") + QString::fromStdString(problem));
}

void JournalRecorder::setMissed(std::int64_t missed) {
    if (missed == m_missed)
        return;
    m_missed = missed;
    emit missedChanged(m_missed);
}

} // namespace ringcast::client
