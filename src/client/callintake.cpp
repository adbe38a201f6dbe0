#include "client/callintake.h"

#include "mqtt/callmessage.h"
#include "signing/key.h"

namespace ringcast::client {

CallIntake::CallIntake(std::shared_ptr<stage::MainThreadPoster> poster, JournalRecorder& recorder,
                       IntakeOutlets& out)
    : m_recorder(recorder), m_out(out),
      m_receiver(std::move(poster), [this](const std::string& bytes) { Handle(bytes); }) {
    // Every call is recorded as it arrives, not when its turn for the popup comes: a popup left open while
    // the user is away must not keep the following calls out of the list.
    m_receiver.setArrivalTap([this](const std::string& bytes, Arrival via) {
        m_out.Guarded([&] { m_recorder.record(bytes, via); });
    });
    // Each datagram is checked once, as it arrives: what is no call for this client (junk, a stale token, a
    // forgery, a replay) never takes a place that a real call waiting behind an open popup needs.
    m_receiver.setGate(
        [check = m_check](std::string_view bytes) {
            return check->CheckArrival(bytes, signing::ReplayGuard::Clock::now());
        },
        [this](Outcome why) { m_out.Guarded([&] { Refused(why); }); });
    m_receiver.setLossHandler([this](std::uint64_t lost) { Overflow(lost); });
    // Whenever the journal takes calls (also the ones that waited for it), it takes the shown ones too.
    m_recorder.onRecorded([this] { m_out.Guarded([this] { KeepShown(); }); });
}

CallIntake::~CallIntake() {
    m_receiver.stop();
}

void CallIntake::LoadKey(const std::string& path) {
    const signing::KeyFile file = signing::ReadKeyFile(path);
    SetKey(file);
    if (file.status != signing::KeyFile::Status::Bad) {
        m_keyProblem.clear();
        if (file.status == signing::KeyFile::Status::Loaded && m_out.DebugOn())
            m_out.Line("Schlüssel geladen: nur signierte Anrufe werden angezeigt.");
        return;
    }
    // The user set a key and expects protection, so nothing is shown until the file is mended or removed;
    // that must not go unnoticed.
    if (file.error != m_keyProblem)
        m_out.Line("! " + file.error +
                   " Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf angezeigt.");
    m_keyProblem = file.error;
}

void CallIntake::SetPolicy(const AnnouncePolicy& policy) {
    if (policy.display != m_policy.display)
        m_noticeProblem.clear(); // a new choice: a problem of the old one is news again
    m_policy = policy;
}

bool CallIntake::Start(const std::string& address, int port) {
    return port != 0 && m_receiver.start(address, port);
}

void CallIntake::Stop() {
    m_receiver.stop();
}

void CallIntake::FromBroker(const std::string& payload) {
    std::optional<std::string> datagram = mqtt::DatagramFromJson(payload);
    if (!datagram) {
        if (mqtt::IsCallEndedJson(payload))
            Ended(payload);
        else if (m_out.DebugOn())
            m_out.Line("MQTT-Nachricht ohne Anruf verworfen.");
        return;
    }
    // Into the receiver's queue: the popup shows calls one at a time, whichever way they came.
    m_receiver.inject(std::move(*datagram), Arrival::Mqtt);
}

void CallIntake::Ended(const std::string& payload) {
    // The end carries no signature: with a key only signed calls count, and an unsigned word that a call
    // was answered elsewhere could hide a missed one. Without a key anyone on the broker could announce a
    // call anyway; all an end can do then is give a call from that number an outcome it has not got yet.
    if (m_check->HasKey() || m_check->KeyUnusableNow()) {
        if (m_out.DebugOn())
            m_out.Line("Anrufende ohne Signatur nicht übernommen: ein Schlüssel ist eingestellt.");
        return;
    }
    const std::optional<mqtt::CallEndReading> end = mqtt::CallEndFromJson(payload);
    if (!end) {
        if (m_out.DebugOn())
            m_out.Line("MQTT-Nachricht über ein Anrufende unlesbar, verworfen.");
        return;
    }
    const std::string outcome =
        end->outcome == "missed" ? journal::OutcomeMissed : journal::OutcomeAnsweredElsewhere;
    if (m_recorder.ended(end->msn, end->caller, outcome) != 0) {
        m_unmatchedEnds = false;
        return;
    }
    // Once until an end matches again: a flood of forged ends is one line, not thousands.
    if (!m_unmatchedEnds && m_out.DebugOn())
        m_out.Line(
            "Anrufende ohne passenden Anruf in der Anrufliste verworfen (weitere werden nicht gemeldet, "
            "bis wieder eines passt).");
    m_unmatchedEnds = true;
}

void CallIntake::Handle(const std::string& bytes) {
    // Whatever goes wrong with one datagram ends its handling only; the receiver keeps listening.
    m_out.Guarded([&] {
        // The gate let through only calls for this client; the token is read again because the call may
        // have waited behind a popup for longer than a token stays valid.
        stage::DatagramReading call = stage::ReadDatagram(bytes);
        if (!call.accepted) {
            // The journal took it as it arrived; what the user was never told is no call of the list.
            m_recorder.withdraw(bytes);
            Refused(Outcome::BadToken);
            return;
        }
        m_recorder.announced(bytes);
        Announce(call);
    });
}

void CallIntake::Announce(const stage::DatagramReading& call) {
    bool window = m_policy.display != CallDisplay::Mitteilung;
    if (m_policy.display != CallDisplay::Fenster) {
        std::string problem;
        const bool shown = m_out.Notify(call, m_policy.noticeExpireMs, problem);
        NoticeOutcome(shown ? std::string() : problem);
        // Without a notification the call must not go unannounced.
        window = window || !shown;
    }
    m_out.ShowPopup(call, window);
}

void CallIntake::NoticeOutcome(const std::string& problem) {
    if (problem == m_noticeProblem)
        return;
    if (problem.empty())
        m_out.Line("< Desktop-Mitteilungen wieder verfügbar.");
    else
        m_out.Line("! Keine Desktop-Mitteilung möglich: " + problem +
                   ". Anrufe werden im Fenster angezeigt.");
    m_noticeProblem = problem;
}

void CallIntake::Refused(Outcome why) {
    if (!m_out.DebugOn())
        return;
    switch (why) {
    case Outcome::Show:
        break;
    case Outcome::BadToken:
        m_out.Line("Token war fehlerhaft.");
        break;
    case Outcome::Unsigned:
    case Outcome::BadSignature:
        m_out.Line("Anruf ohne gültige Signatur verworfen.");
        break;
    case Outcome::Repeat:
        m_out.Line("Wiederholtes Anruf-Datagramm verworfen.");
        break;
    case Outcome::KeyUnusable:
        m_out.Line("Anruf verworfen: die Schlüsseldatei ist nicht verwendbar.");
        break;
    }
}

void CallIntake::Overflow(std::uint64_t lost) {
    // The queue was full while a popup held up the handling: say how many calls never arrived.
    m_out.Line(lost == 1 ? std::string("! 1 Anrufmeldung verworfen: Warteschlange voll.")
                         : "! " + std::to_string(lost) + " Anrufmeldungen verworfen: Warteschlange voll.");
}

void CallIntake::RestoreShown() {
    if (journal::Journal* journal = m_recorder.journal())
        DebugProblem(m_shownMemory.restore(*m_check, *journal, ClockPair::Now()));
}

void CallIntake::KeepShown() {
    if (journal::Journal* journal = m_recorder.journal())
        DebugProblem(m_shownMemory.save(*m_check, *journal, ClockPair::Now()));
}

void CallIntake::DebugProblem(const std::string& problem) {
    // The journal reports its own troubles; that it could not keep the memory of shown calls as well is a
    // detail for whoever looks for a cause.
    if (!problem.empty() && m_out.DebugOn())
        m_out.Line(problem);
}

} // namespace ringcast::client
