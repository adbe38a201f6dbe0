#include "server/announcer.h"

#include "server/callfields.h"
#include "server/phonebook.h"
#include "server/udpclient.h"
#include "signing/signature.h"
#include "stage/codepage.h"
#include "stage/datagram.h"
#include "stage/text.h"

namespace ringcast::server {
namespace {

std::string Utf8(const std::string& cp1252) {
    return stage::Cp1252ToUtf8(cp1252);
}

std::string OutcomeText(CallEnd::Outcome outcome) {
    return outcome == CallEnd::Outcome::AnsweredElsewhere ? "anderswo angenommen" : "nicht angenommen";
}

} // namespace

const char* OutcomeWord(CallEnd::Outcome outcome) {
    return outcome == CallEnd::Outcome::AnsweredElsewhere ? "answered_elsewhere" : "missed";
}

Announcer::Announcer(PhoneBookIndex& phoneBook, UdpClient& udp, CallLog& log)
    : m_phoneBook(phoneBook), m_udp(udp), m_log(log) {}

void Announcer::LoadKey(const std::string& path) {
    const signing::KeyFile file = signing::ReadKeyFile(path);
    SetKey(file.status == signing::KeyFile::Status::Loaded ? std::optional(file.key) : std::nullopt);
    if (file.status != signing::KeyFile::Status::Bad) {
        m_keyProblem.clear();
        if (file.status == signing::KeyFile::Status::Loaded && m_log.DebugOn())
            m_log.Line("Schlüssel geladen: die Anrufe werden signiert.");
        return;
    }
    // Clients with a key drop what is sent now, so the user must learn why; once per problem is enough.
    if (file.error != m_keyProblem)
        m_log.Line("! " + file.error + " Die Anrufe werden unsigniert gesendet.");
    m_keyProblem = file.error;
}

std::string Announcer::LookUp(const std::string& caller) {
    return m_phoneBook.anrufer_suchen(caller);
}

void Announcer::Announce(const IncomingCall& received) {
    const IncomingCall call = FieldsOf(received);
    if (!ReportsMsn(call.msn)) {
        if (m_log.DebugOn())
            m_log.Line("Anruf auf MSN " + Utf8(call.msn) + " nicht gemeldet.");
        return;
    }
    // Opening the socket belongs to the guarded steps: a socket that cannot be had is a failed
    // notification like any other, and the next call starts afresh.
    std::string name;
    std::string datagram;
    try {
        m_udp.setActive(true);
        name = LookUp(call.caller);
        if (name.empty())
            name = call.fallbackName;
        datagram = m_key ? signing::BuildSignedDatagram(call.msn, call.caller, call.type, name, *m_key)
                         : stage::BuildDatagram(call.msn, call.caller, call.type, name);
        m_udp.Broadcast(datagram, stage::DatagramPort);
        if (m_log.DebugOn())
            m_log.Line("Anruf auf MSN " + Utf8(call.msn) + " von " + Utf8(call.caller) + " mit Typ \"" +
                       Utf8(call.type) + "\" über Host " + Utf8(m_udp.Host) + " Port " +
                       std::to_string(m_udp.Port) + " (UDP) gesendet.");
        else
            m_log.Line("Anruf auf " + Utf8(call.msn) + " von " + Utf8(call.caller) + ".");
    } catch (...) {
        m_log.Failure("! UDP-Kommunikationsfehler.", stage::CurrentExceptionText());
    }
    m_udp.setActive(false);
    // The broker gets the call whatever became of the broadcast.
    if (!datagram.empty() && m_broker)
        m_broker({mqtt::IsoTimeNow(), call.msn, call.caller, name, call.type, call.source, datagram});
}

void Announcer::Ended(const CallEnd& received) {
    const CallEnd end = FieldsOf(received);
    if (!ReportsMsn(end.msn))
        return;
    if (m_log.DebugOn())
        m_log.Line("Anruf auf MSN " + Utf8(end.msn) + " von " + Utf8(end.caller) +
                   " beendet: " + OutcomeText(end.outcome) + " nach " +
                   stage::SecondsText(end.duration / 100 * 100) + " s.");
    if (!m_brokerEnd)
        return;
    // The end names the caller as the call's start did.
    std::string name = LookUp(end.caller);
    if (name.empty())
        name = end.fallbackName;
    m_brokerEnd({mqtt::IsoTimeNow(), end.msn, end.caller, name, OutcomeWord(end.outcome),
                 std::chrono::round<std::chrono::seconds>(end.duration).count(), end.source});
}

} // namespace ringcast::server
