#pragma once
#include "linesim/audio.h"
#include "linesim/capimessage.h"
#include "linesim/controlframes.h"
#include "linesim/framing.h"
#include "linesim/timers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace linesim {

// Keeps what an application sent on a call's B channel (octets in the B channel's form) once the call is
// gone; returns false with a reason in `text` when it cannot, else a description such as the file name.
using VoiceKeeper = std::function<bool(int call, const Bytes& voice, std::string& text)>;

struct BoxConfig {
    unsigned controllers = 1;
    unsigned channels = 2; // B channels per controller: calls that can be connected at once
    std::chrono::milliseconds responseTimeout{4000};
    Bytes voice; // the caller's voice in the B channel's form (audio.h), looped; a tone when empty
    VoiceKeeper keepReceived; // when set, what applications send is collected per call and handed over
};

// An incoming call as the network offers it.
struct RingSpec {
    std::string from;                 // calling party digits (ignored when withheld)
    std::string to;                   // the called MSN
    unsigned cip = 16;                // CIP value
    std::string fromType = "unknown"; // unknown | international | national | subscriber
    bool withheld = false;
    std::chrono::milliseconds ringTime{5000}; // 0: until the caller hangs up or a phone answers
    // What the caller's network may add to the CONNECT_IND (the contents; empty: an empty struct): the
    // called and calling party subaddresses, and in the additional info the user-user data and the facility
    // data array. Together at most kMaxCallExtras octets, so that the message fits one frame.
    Bytes calledSubaddress;
    Bytes callingSubaddress;
    Bytes userUserData;
    Bytes facilityData;
};

inline constexpr std::size_t kMaxCallExtras = 3900;

// Where the box's messages to an application go (the TCP side in the program, a recorder in tests).
class AppLink {
public:
    virtual ~AppLink() = default;
    virtual void sendToApp(int app, const Bytes& message) = 0;
    // Cuts the application's link abortively once what was sent to it has gone out (the program: a TCP
    // reset). The release comes back through LineBox::releaseApp later, never from inside this call.
    virtual void dropApp(int app) = 0;
    // Writes `octets` to the application's link as they are, outside the framing, after what is queued;
    // nothing else goes out on that link afterwards. The link stays open and is still read.
    virtual void stallApp(int app, const Bytes& octets) = 0;
    // Neither reads nor writes the application's link any more, and never closes it while the box runs.
    virtual void silenceApp(int app) = 0;
};

using TraceSink = std::function<void(const std::string& line)>;

// Hears of the calls as the line sees them, whoever takes them (an application or a phone on the line):
// what a home router reports to its call-monitor clients. Calls are known by the box's call number.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    virtual void callRinging(int call, const RingSpec& offer) = 0;
    // Someone took the call: a phone on the line (`elsewhere`) or an application.
    virtual void callConnected(int call, bool elsewhere) = 0;
    virtual void callEnded(int call) = 0;
};

// The network side of CAPI 2.0 for incoming calls on one line. Single-threaded: every entry point is
// called from the event loop. Trace lines: "> N NAME params" box to application N, "< N NAME params"
// application to box, "* ..." line and application events, "! ..." problems.
class LineBox {
public:
    LineBox(BoxConfig config, Timers& timers, AppLink& link, TraceSink trace);
    ~LineBox();
    LineBox(const LineBox&) = delete;
    LineBox& operator=(const LineBox&) = delete;

    // Returns the new application's number (from 1), or 0 with the CAPI error in `info`.
    int registerApp(const Registration& registration, std::uint16_t& info);
    // The application's connection closed: it leaves every call without further messages.
    void releaseApp(int app);
    // From now on every registration is refused with `info` (a CAPI error); 0 accepts them again.
    void refuseRegistrations(std::uint16_t info) { m_refuseRegistrations = info; }
    std::uint16_t registrationRefusal() const { return m_refuseRegistrations; }
    // Cuts application `app` off while the line stays up: at once when `afterMessage` is empty, else right
    // after the box next sends it a message of that name ("CONNECT_IND"). Returns an empty text on success.
    std::string dropApp(int app, const std::string& afterMessage);
    // One CAPI message (the payload of a frame) from an application.
    void handleMessage(int app, const Bytes& payload);

    // Misbehaviour towards one application, for testing how it copes. Each returns an empty text on
    // success, else the reason.
    //
    // One correctly framed payload of 1..kMaxFrameLength-2 octets, sent as it is: a CAPI message that may
    // lie about its own length or command.
    std::string sendRaw(int app, const Bytes& payload);
    // A frame header that announces `announced` payload octets (1..kMaxFrameLength-2), followed by only
    // `octets` (fewer than announced). The box then sends nothing more to the application and acts on
    // nothing it sends (it still traces it), so a reader of that link waits for the rest for ever.
    std::string sendHalfFrame(int app, std::size_t announced, const Bytes& octets);
    // The box falls silent on the application's link, as a box that vanished from the network: it neither
    // reads nor writes it any more, never closes it, and forgets the application.
    std::string silenceApp(int app);

    // Network side. Each returns an empty text on success, else the reason.
    std::string ring(const RingSpec& offer, int& callNumber);
    std::string hangup(int call);
    std::string answerElsewhere(int call);
    std::string dtmf(int call, const std::string& digits);
    // INFO_IND with this info number and info element (its content) to every application still in the call
    // that listens with a non-zero info mask; each answers with INFO_RESP.
    std::string info(int call, std::uint16_t infoNumber, const Bytes& element);
    std::vector<std::string> status() const;
    std::size_t callCount() const { return m_calls.size(); }

    // With an observer, a call that a phone on the line answers goes on after the applications have been
    // told (DISCONNECT_IND, "call N gone"): its number stays taken until `hangup` ends the conversation,
    // so that the observer sees the whole call. nullptr (the default) detaches.
    void observeCalls(CallObserver* observer) { m_observer = observer; }

    static std::string checkRingSpec(const RingSpec& offer);

private:
    struct Listen {
        std::uint32_t infoMask = 0;
        std::uint32_t cipMask = 0;
    };
    struct App {
        int id = 0;
        Registration registration;
        unsigned window = 1; // DATA_B3_INDs the application may hold unanswered
        std::map<unsigned, Listen> listens;
        std::uint16_t nextMessageNumber = 1;
        std::string dropAfter; // message name that cuts the application off once sent
        bool dropped = false;  // cut off; nothing more is sent until the release arrives
        bool stalled = false;  // half a frame went out: nothing can follow it on this link
    };
    struct Pending {
        std::uint16_t response = 0; // the command word of the expected response
        std::uint32_t address = 0;
        std::uint16_t dataHandle = 0;
        TimerId timer = 0;
    };
    enum class LegState { Offered, Ignored, Connecting, Connected, Clearing, DisconnectSent };
    enum class B3State { None, Offered, Activating, Active, Clearing };
    struct Leg {
        int app = 0;
        LegState state = LegState::Offered;
        B3State b3 = B3State::None;
        std::uint16_t clearingReason = 0; // DISCONNECT_IND reason once the B3 clearing is answered
        std::vector<Pending> pending;
        std::vector<std::uint16_t> dataOut; // handles of unanswered DATA_B3_INDs
        std::uint16_t nextDataHandle = 1;
        bool windowFullReported = false;
    };
    enum class CallState { Ringing, Connected, Ended };
    struct Call {
        int number = 0;
        unsigned controller = 1;
        std::uint32_t plci = 0;
        std::uint32_t ncci = 0;
        RingSpec offer;
        CallState state = CallState::Ringing;
        int connectedApp = 0;
        bool elsewhere = false; // answered by a phone on the line, which goes on with it
        TimerId ringTimer = 0;
        std::vector<Leg> legs;
        VoiceSource voice{nullptr};
        std::uint64_t rxOctets = 0;
        std::uint64_t txOctets = 0;
        std::uint32_t rxHash = 2166136261u; // FNV-1a of every octet the application sent
        Bytes rxVoice;                      // those octets, while the box keeps them (and up to a limit)
    };

    // messages
    void send(App& app, _cmsg& m);
    void cutOff(App& app);
    App* misbehaviourTarget(int app, std::string& error);
    static bool isSentByBox(const std::string& messageName);
    void sendIndication(App& app, Leg& leg, _cmsg& m, std::uint16_t response, std::uint16_t dataHandle = 0);
    void confirm(App& app, const _cmsg& request, std::uint16_t info, std::uint32_t address);
    void rejectMalformed(App& app, const DecodedMessage& message);
    void handleRequest(App& app, const DecodedMessage& message);
    void handleResponse(App& app, const DecodedMessage& message);
    bool settlePending(Leg& leg, std::uint16_t response, std::uint32_t address, std::uint16_t dataHandle = 0);
    void dropPending(Leg& leg);
    void unexpected(const App& app, const _cmsg& m, const char* why);

    // requests
    void onListen(App& app, const _cmsg& m);
    void onAlert(App& app, const _cmsg& m);
    void onDisconnectReq(App& app, const _cmsg& m);
    void onConnectB3Req(App& app, const _cmsg& m);
    void onDisconnectB3Req(App& app, const _cmsg& m);
    void onDataB3Req(App& app, const DecodedMessage& message);
    // responses
    void onConnectResp(App& app, const _cmsg& m);
    void onConnectActiveResp(App& app, const _cmsg& m);
    void onConnectB3Resp(App& app, const _cmsg& m);
    void onConnectB3ActiveResp(App& app, const _cmsg& m);
    void onDisconnectB3Resp(App& app, const _cmsg& m);
    void onDisconnectResp(App& app, const _cmsg& m);

    // calls
    Call* findCall(std::uint32_t address);
    Leg* findLeg(Call& call, int app);
    void accept(Call& call, Leg& leg);
    void clearLeg(Call& call, Leg& leg, std::uint16_t reason);
    void sendDisconnectInd(Call& call, Leg& leg, std::uint16_t reason);
    void sendDisconnectB3Ind(Call& call, Leg& leg, std::uint16_t reason);
    void sendConnectB3ActiveInd(Call& call, Leg& leg);
    void endCall(Call& call, std::uint16_t reason);
    void finishIfDone(int callNumber);
    int freeCallNumber() const;
    void reportEnd(int callNumber);
    bool offerTo(const App& app, const Call& call) const;
    void sendConnectInd(Call& call, App& app);
    unsigned connectedCalls(unsigned controller) const;
    void voiceTick();
    void updateVoiceTimer();
    void deliverVoice(Call& call, Leg& leg, App& app);

    void trace(const std::string& line) { m_trace(line); }

    BoxConfig m_config;
    Timers& m_timers;
    AppLink& m_link;
    TraceSink m_trace;
    Bytes m_tone;
    std::map<int, App> m_apps;
    std::map<int, Call> m_calls;
    int m_nextApp = 1;
    TimerId m_voiceTimer = 0;
    std::uint16_t m_refuseRegistrations = 0;
    CallObserver* m_observer = nullptr;
    // Calls answered by a phone on the line that go on without the box's applications (only with an
    // observer): number -> the offer, until the caller hangs up.
    std::map<int, RingSpec> m_elsewhere;
};

} // namespace linesim
