#pragma once
// A telephone system (a PBX, a router's telephony, a VoIP provider) as the server's source of calls: the
// server registers as one of its SIP extensions through sip::SipMonitor, says what happens to the
// registration, and hands every call that rings the extension, and how it ended, to the server. It never
// answers a call.
#include "server/callsource.h"
#include "server/source.h"
#include "sip/settings.h"

#include <functional>
#include <memory>
#include <string>

namespace sip {
class SipMonitor;
struct IncomingCall;
struct CallEnd;
struct FloodReport;
} // namespace sip

namespace stage {
class MainThreadPoster;
struct LinkStatus;
} // namespace stage

namespace ringcast::server {

// ProgramBasePath() + "sippw": the extension's password, one line, mode 0600.
std::string SipPasswordPath();

// The [sip] texts of the settings file (Windows-1252) read into settings (UTF-8, as SIP speaks it).
sip::SipSettingsResult SipSettingsFromCp1252(sip::SipTexts texts);

class SipSource : public CallSource {
public:
    // passwordPath: the file the password is read from at every Start().
    SipSource(SourceFeed& feed, std::shared_ptr<stage::MainThreadPoster> poster, std::string passwordPath);
    ~SipSource() override;
    SipSource(const SipSource&) = delete;
    SipSource& operator=(const SipSource&) = delete;

    // The [sip] texts as the settings file holds them (Windows-1252); used by the next Start().
    void Configure(sip::SipTexts texts);
    // Tests shorten the monitor's waits; the program keeps the defaults.
    void SetTuning(std::function<void(sip::SipSettings&)> tune) { m_tune = std::move(tune); }

    // Starts registering; the outcome comes later. Settings that cannot be read, or a password file that
    // cannot be used, are reported at once and leave the source off.
    void Start(bool keepTrying) override;
    void Stop() override;
    State state() const override { return m_state; }

private:
    void OnCall(const sip::IncomingCall& call);
    void OnEnded(const sip::CallEnd& end);
    void OnStatus(const stage::LinkStatus& status);
    void OnFlood(const sip::FloodReport& flood);
    void SetState(State state);
    void Halt();

    SourceFeed& m_feed;
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::string m_passwordPath;
    std::unique_ptr<sip::SipMonitor> m_monitor;
    sip::SipTexts m_texts;
    std::function<void(sip::SipSettings&)> m_tune;
    std::string m_addressOfRecord; // "100@pbx.example", UTF-8
    State m_state = State::Off;
};

} // namespace ringcast::server
