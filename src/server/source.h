#pragma once
// A source of incoming calls (the CAPI, a router's call monitor, a telephone system over SIP): switched on
// and off by the main window, it tells the server each call, how it ended where the source can tell, and each
// change of its link, on the main thread, one at a time.
#include "server/announcer.h"

#include <string>

namespace ringcast::server {

// What a source tells the server. Implemented by the main window, which announces calls and shows lines.
class SourceFeed {
public:
    virtual ~SourceFeed() = default;
    virtual void Call(const IncomingCall& call) = 0;
    // A call told through Call() stopped ringing: answered by another telephone, or missed.
    virtual void Ended(const CallEnd& end) = 0;
    // UTF-8: a line for the log in any mode ("< CAPI aktiviert", "! Verbindung … verloren: …").
    virtual void Line(const std::string& text) = 0;
    // UTF-8: a detail for debug mode only; the source asks DebugOn() before it builds an expensive one.
    virtual void DebugLine(const std::string& text) = 0;
    // UTF-8: the reason behind a failure, for whoever looks for the cause (standard error in debug mode,
    // never the log pane, which shows the step's own line only).
    virtual void Trace(const std::string& text) = 0;
    virtual bool DebugOn() const = 0;
    // After every change of the source's state.
    virtual void StateChanged() = 0;
};

class CallSource {
public:
    enum class State {
        Off,          // not started, switched off, or the first attempt failed
        Connecting,   // the first attempt is under way
        Connected,    // calls come in
        Reconnecting, // the link was lost (or, kept trying, not made yet) and is being made again
    };

    virtual ~CallSource() = default;
    // Switches the source on; the outcome may come later (a line and StateChanged). keepTrying: a peer that
    // does not answer yet is reported once and then tried again with the waits of a lost link, until it
    // answers or Stop() is called; otherwise the failure leaves the source off.
    virtual void Start(bool keepTrying) = 0;
    // Switches the source off at once and says so in the log; no call and no retry after it. A source
    // that cannot be switched off reports why and stays as it is.
    virtual void Stop() = 0;
    virtual State state() const = 0;

    // Whether the monitor counts as switched on: calls come, or the link is being made again.
    bool On() const { return state() == State::Connected || state() == State::Reconnecting; }
};

} // namespace ringcast::server
