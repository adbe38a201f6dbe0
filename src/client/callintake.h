#pragma once
// The client's one way in for calls. Every datagram, whichever way it came (broadcast or broker), is checked
// once as it arrives (token; with a key signature and replay; with two ways in, shown once), recorded in the
// journal at once, and announced one at a time, in order of arrival: in the popup, as a desktop
// notification, or both, as the settings say. The main window only shows what comes out.
#include "client/clientoptions.h"
#include "client/journalrecorder.h"
#include "client/shownmemory.h"
#include "client/udpreceiver.h"
#include "signing/callcheck.h"
#include "stage/datagram.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ringcast::client {

// Where announced calls go and what the intake tells; implemented by the main window. All on the main thread.
class IntakeOutlets {
public:
    virtual ~IntakeOutlets() = default;
    // A desktop notification; false, with the reason in problem (UTF-8), when none could be shown.
    virtual bool Notify(const stage::DatagramReading& call, int expireMs, std::string& problem) = 0;
    // The popup: logs the call and, with openWindow and popups on, shows it until it is closed.
    virtual void ShowPopup(const stage::DatagramReading& call, bool openWindow) = 0;
    virtual void Line(const std::string& text) = 0;
    virtual bool DebugOn() const = 0;
    // Runs one step of the intake so that whatever it raises ends that step only, reported.
    virtual void Guarded(const std::function<void()>& step) { step(); }
};

class CallIntake {
public:
    using Outcome = signing::CallCheck::Outcome;

    CallIntake(std::shared_ptr<stage::MainThreadPoster> poster, JournalRecorder& recorder,
               IntakeOutlets& out);
    ~CallIntake(); // stops
    CallIntake(const CallIntake&) = delete;
    CallIntake& operator=(const CallIntake&) = delete;

    void SetPolicy(const AnnouncePolicy& policy);
    const AnnouncePolicy& Policy() const { return m_policy; }

    // The key decides what is shown; a key file that cannot be used shows nothing.
    void SetKey(const signing::KeyFile& file) { m_check->SetKey(file); }
    // Reads the key file at path into the check; a key file that cannot be used is reported once per problem.
    void LoadKey(const std::string& path);
    // With two ways in, the same call is shown once.
    void SetShowOnce(bool once) { m_check->SetShowOnce(once); }

    // Listens on the address (empty: every adapter) and port; false when that cannot be had.
    bool Start(const std::string& address, int port);
    void Stop();
    bool Active() const { return m_receiver.active(); }
    UdpReceiver& Receiver() { return m_receiver; }

    // A message from the broker: the call it carries joins the queue like a datagram.
    void FromBroker(const std::string& payload);

    // The signed calls shown before the last restart are not shown again (the journal keeps them).
    void RestoreShown();
    // Keeps the signed calls shown since the last time in the journal.
    void KeepShown();

    // One datagram's turn (the receiver's handler).
    void Handle(const std::string& bytes);
    // A datagram the gate refused: said in debug mode.
    void Refused(Outcome why);
    // Datagrams dropped because too many waited for their turn.
    void Overflow(std::uint64_t lost);

private:
    // How a call ended, from the broker: the journal's call takes its outcome.
    void Ended(const std::string& payload);
    void Announce(const stage::DatagramReading& call);
    // Says once per problem why a notification could not be shown, and once when they work again.
    void NoticeOutcome(const std::string& problem);
    void DebugProblem(const std::string& problem);

    JournalRecorder& m_recorder;
    IntakeOutlets& m_out;
    // Shared with the receiver's reading thread, which checks every datagram as it arrives.
    std::shared_ptr<signing::CallCheck> m_check = std::make_shared<signing::CallCheck>();
    ShownMemory m_shownMemory;
    AnnouncePolicy m_policy;
    std::string m_noticeProblem;
    std::string m_keyProblem;
    bool m_unmatchedEnds = false; // an end that matched no call was said since the last one that did
    UdpReceiver m_receiver;
};

} // namespace ringcast::client
