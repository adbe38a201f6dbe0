#include "server/sipsource.h"

#include "sip/sipmonitor.h"
#include "stage/codepage.h"
#include "stage/hostport.h"
#include "stage/passwordfile.h"
#include "stage/settings.h"

namespace ringcast::server {
namespace {

// What the telephone system sends is UTF-8; the server's calls are Windows-1252 like the CAPI's.
std::string Cp1252(const std::string& utf8) {
    return stage::Utf8ToCp1252(utf8);
}

} // namespace

std::string SipPasswordPath() {
    return stage::ProgramBasePath() + SipPasswordFile;
}

sip::SipSettingsResult SipSettingsFromCp1252(sip::SipTexts texts) {
    for (std::string* text : {&texts.registrar, &texts.user, &texts.authUser, &texts.domain, &texts.transport,
                              &texts.caFile, &texts.expiry})
        *text = stage::Cp1252ToUtf8(*text); // the settings file is Windows-1252, SIP speaks UTF-8
    return sip::SettingsFromTexts(texts);
}

SipSource::SipSource(SourceFeed& feed, std::shared_ptr<stage::MainThreadPoster> poster,
                     std::string passwordPath)
    : m_feed(feed), m_poster(std::move(poster)), m_passwordPath(std::move(passwordPath)) {}

SipSource::~SipSource() {
    if (m_monitor)
        m_monitor->Stop();
}

void SipSource::Configure(sip::SipTexts texts) {
    m_texts = std::move(texts);
}

void SipSource::Start(bool keepTrying) {
    Halt();
    sip::SipSettingsResult read = SipSettingsFromCp1252(m_texts);
    if (!read.settings) {
        m_feed.Line("! " + read.error);
        return;
    }
    sip::SipSettings settings = std::move(*read.settings);
    // A password that others may read is not sent as no password at all: the user must learn of it.
    const stage::PasswordFile password = stage::ReadPasswordFile(m_passwordPath);
    if (password.status == stage::PasswordFile::Status::Bad) {
        m_feed.Line("! " + password.error + " Die Telefonanlage wird nicht angemeldet.");
        return;
    }
    settings.password = password.password;
    settings.keepTrying = keepTrying;
    if (m_tune)
        m_tune(settings);
    m_addressOfRecord = sip::AddressOfRecordText(settings);

    sip::Handlers handlers;
    handlers.onCall = [this](const sip::IncomingCall& call) { OnCall(call); };
    handlers.onEnded = [this](const sip::CallEnd& end) { OnEnded(end); };
    handlers.onStatus = [this](const stage::LinkStatus& status) { OnStatus(status); };
    handlers.onFlood = [this](const sip::FloodReport& flood) { OnFlood(flood); };
    handlers.onTokenMissing = [this] {
        m_feed.Line("! SIP-Anruf abgewiesen (403): ihm fehlt das Kennzeichen unserer Anmeldung. Ruft die "
                    "Telefonanlage eine andere Adresse als die angemeldete?");
    };
    handlers.onDebug = [this](const std::string& text) {
        if (m_feed.DebugOn())
            m_feed.DebugLine("SIP: " + text);
    };
    m_monitor = std::make_unique<sip::SipMonitor>(m_poster, std::move(handlers));
    if (m_feed.DebugOn())
        m_feed.DebugLine("Melde " + m_addressOfRecord + " bei der Telefonanlage " +
                         stage::NetworkAddressText(settings.registrarHost, sip::EffectivePort(settings)) +
                         " (" + sip::TransportName(settings.transport) + ") an.");
    SetState(State::Connecting);
    m_monitor->Start(settings);
}

void SipSource::Halt() {
    if (m_monitor) {
        m_monitor->Stop(); // unregisters on the monitor's own thread
        m_monitor.reset();
    }
    m_state = State::Off;
}

void SipSource::Stop() {
    Halt();
    m_feed.Line("> SIP-Nebenstelle abgemeldet.");
    SetState(State::Off);
}

void SipSource::SetState(State state) {
    m_state = state;
    m_feed.StateChanged();
}

void SipSource::OnStatus(const stage::LinkStatus& status) {
    switch (status.kind) {
    case stage::LinkState::Connected:
        m_feed.Line("< SIP-Anmeldung erfolgreich: " + m_addressOfRecord);
        SetState(State::Connected);
        break;
    case stage::LinkState::ConnectFailed:
        // The monitor has ended; a source that cannot take calls must not look active.
        m_feed.Line("! SIP-Anmeldung fehlgeschlagen: " + status.reason);
        SetState(State::Off);
        break;
    case stage::LinkState::Unreachable:
        // Said once; the quiet attempts that follow are told in debug mode only.
        m_feed.Line("! SIP-Anmeldung fehlgeschlagen: " + status.reason);
        SetState(State::Reconnecting);
        break;
    case stage::LinkState::Lost:
        m_feed.Line("! Verbindung zur Telefonanlage verloren: " + status.reason);
        SetState(State::Reconnecting);
        break;
    case stage::LinkState::Back:
        m_feed.Line("< SIP-Nebenstelle " + m_addressOfRecord + " wieder angemeldet");
        SetState(State::Connected);
        break;
    }
}

void SipSource::OnCall(const sip::IncomingCall& call) {
    if (m_feed.DebugOn())
        m_feed.DebugLine("SIP: Anruf von " + (call.caller.empty() ? std::string("unbekannt") : call.caller) +
                         (call.displayName.empty() ? std::string() : " (" + call.displayName + ")") +
                         " auf " + call.msn + ".");
    IncomingCall incoming{Cp1252(call.msn), Cp1252(call.caller), "telephony", "sip"};
    incoming.fallbackName = Cp1252(call.displayName);
    m_feed.Call(incoming);
}

void SipSource::OnFlood(const sip::FloodReport& flood) {
    // One line for the whole flood, however many calls it brought.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(flood.span).count() + 1;
    m_feed.Line("! " + std::to_string(flood.calls) + (flood.calls == 1 ? " SIP-Anruf" : " SIP-Anrufe") +
                " in " + std::to_string(seconds) + " s nicht gemeldet: zu viele auf einmal.");
}

void SipSource::OnEnded(const sip::CallEnd& end) {
    m_feed.Ended({Cp1252(end.msn), Cp1252(end.caller),
                  end.outcome == sip::Outcome::AnsweredElsewhere ? CallEnd::Outcome::AnsweredElsewhere
                                                                 : CallEnd::Outcome::Missed,
                  end.duration, "sip", Cp1252(end.displayName)});
}

} // namespace ringcast::server
