#pragma once
// The way of one call through the server, whatever its source: MSN filter, phone book, datagram (signed when
// a key is set), broadcast, and the same call to the broker. The main window shows what it reports and
// hands it the settings; nothing here knows a window.
#include "mqtt/callmessage.h"
#include "server/msnfilter.h"
#include "signing/key.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ringcast::server {

class PhoneBookIndex;
class UdpClient;

// One incoming call. Texts are Windows-1252, as the sources deliver them.
struct IncomingCall {
    std::string msn;
    std::string caller;
    std::string type;
    // How the broker's subscribers see where it came from: "capi", "router", "sip" or "test".
    std::string source = "capi";
    // The name the source itself knows (a telephone system's directory), plain text: announced only when the
    // phone book has none.
    std::string fallbackName = {};
};

// How a ringing call ended, where the source can tell it. Texts are Windows-1252.
struct CallEnd {
    enum class Outcome { AnsweredElsewhere, Missed };
    std::string msn;
    std::string caller;
    Outcome outcome = Outcome::Missed;
    std::chrono::milliseconds duration{0}; // how long it rang
    std::string source;
    // As for IncomingCall: the name the source knows, when the phone book has none.
    std::string fallbackName = {};
};

// "answered_elsewhere", "missed": the words the broker's subscribers get.
const char* OutcomeWord(CallEnd::Outcome outcome);

// Where the announcer's lines go. Lines are UTF-8.
class CallLog {
public:
    virtual ~CallLog() = default;
    virtual void Line(const std::string& text) = 0;
    virtual bool DebugOn() const = 0;
    // A step failed: its own line, and the reason behind it for whoever looks for the cause.
    virtual void Failure(const std::string& line, const std::string& reason) = 0;
};

class Announcer {
public:
    // Takes the call (or the end of one) to the broker; never waits for the network.
    using BrokerOutlet = std::function<void(const mqtt::CallInfo&)>;
    using BrokerEndOutlet = std::function<void(const mqtt::CallEndInfo&)>;

    Announcer(PhoneBookIndex& phoneBook, UdpClient& udp, CallLog& log);

    void SetMsnFilter(MsnFilter filter) { m_filter = std::move(filter); }
    const MsnFilter& Filter() const { return m_filter; }
    // With a key every datagram is signed.
    void SetKey(std::optional<signing::Key> key) { m_key = std::move(key); }
    // Reads the key file at path and signs with its key; a file that cannot be used is reported once per
    // problem, and the datagrams go out unsigned.
    void LoadKey(const std::string& path);
    bool Signs() const { return m_key.has_value(); }
    // Empty: no broker.
    void SetBroker(BrokerOutlet outlet, BrokerEndOutlet endOutlet = {}) {
        m_broker = std::move(outlet);
        m_brokerEnd = std::move(endOutlet);
    }

    bool ReportsMsn(const std::string& msn) const { return m_filter.Reports(msn); }
    std::string LookUp(const std::string& caller);
    // The call's fields are first brought into the form every field of the datagram must have
    // (callfields.h), so what is filtered, looked up, logged and sent is the same text.
    void Announce(const IncomingCall& call);
    // The end of a call: nothing on the network (one datagram per call), the broker's second message for
    // calls on MSNs that are reported, and the outcome in debug mode.
    void Ended(const CallEnd& end);

private:
    PhoneBookIndex& m_phoneBook;
    UdpClient& m_udp;
    CallLog& m_log;
    MsnFilter m_filter;
    std::optional<signing::Key> m_key;
    std::string m_keyProblem;
    BrokerOutlet m_broker;
    BrokerEndOutlet m_brokerEnd;
};

} // namespace ringcast::server
