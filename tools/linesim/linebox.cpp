#include "linesim/linebox.h"

#include <algorithm>
#include <cstdio>

namespace linesim {

namespace {

constexpr int kMaxApps = 240;
constexpr int kMaxCalls = 255; // the PLCI has one octet for the call
constexpr std::size_t kVoiceBlock = 1024;
constexpr std::chrono::milliseconds kVoiceInterval{128};
constexpr unsigned kMaxWindow = 7; // CAPI 2.0 allows at most 7 unanswered data blocks

constexpr std::uint16_t kInfoIllegalMessage = 0x1102;
constexpr std::uint16_t kInfoWrongState = 0x2001;
constexpr std::uint16_t kInfoIllegalAddress = 0x2002;
constexpr std::uint16_t kInfoNoPlci = 0x2003;
constexpr std::uint16_t kInfoBadCoding = 0x2007;
constexpr std::uint16_t kInfoFacilityNotSupported = 0x300B;
constexpr std::uint16_t kInfoDataLength = 0x300C;
constexpr std::uint16_t kInfoResetNotSupported = 0x300D;
constexpr std::uint16_t kInfoTooManyApps = 0x1001;

constexpr std::uint16_t kReasonNormal = 0x3490;
constexpr std::uint16_t kReasonNonSelected = 0x349A;
constexpr std::uint16_t kReasonAnotherApp = 0x3304;
constexpr std::uint16_t kReasonNoChannel = 0x34A2;

std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string seconds(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

// The DISCONNECT_IND reason for a CONNECT_RESP reject value: CAPI 2.0 names 2..8, and a reject value
// 0x34xx carries a network cause itself.
std::uint16_t rejectReason(unsigned reject) {
    switch (reject) {
    case 2:
        return 0x3490; // normal call clearing
    case 3:
        return 0x3491; // user busy
    case 4:
        return 0x34AC; // requested circuit/channel not available
    case 5:
        return 0x349D; // facility rejected
    case 6:
        return 0x3486; // channel unacceptable
    case 7:
        return 0x34D8; // incompatible destination
    case 8:
        return 0x349B; // destination out of order
    default:
        return (reject & 0xFF00) == 0x3400 ? static_cast<std::uint16_t>(reject) : kReasonNormal;
    }
}

// Bearer capability and high layer compatibility as a public network sends them for each service.
struct Service {
    std::string bc;
    std::string hlc;
};

Service serviceFor(unsigned cip) {
    switch (cip) {
    case 1: // speech
        return {"\x80\x90\xA3", ""};
    case 2: // unrestricted digital information
    case 9:
        return {"\x88\x90", ""};
    case 3:
        return {"\x89\x90", ""};
    case 4: // 3.1 kHz audio
        return {"\x90\x90\xA3", ""};
    case 16: // telephony
        return {"\x80\x90\xA3", "\x91\x81"};
    case 17: // fax group 2/3
        return {"\x90\x90\xA3", "\x91\x84"};
    case 26: // 7 kHz telephony
        return {"\x88\x90", "\x91\x81"};
    default:
        return {"\x80\x90\xA3", ""};
    }
}

std::uint8_t typeOctet(const std::string& fromType) {
    if (fromType == "international")
        return 0x11;
    if (fromType == "national")
        return 0x21;
    if (fromType == "subscriber")
        return 0x41;
    return 0x01; // unknown type, ISDN numbering plan
}

bool allDigits(const std::string& text, const std::string& extra = "") {
    return std::all_of(text.begin(), text.end(), [&extra](char c) {
        return (c >= '0' && c <= '9') || extra.find(c) != std::string::npos;
    });
}

} // namespace

LineBox::LineBox(BoxConfig config, Timers& timers, AppLink& link, TraceSink trace)
    : m_config(std::move(config)), m_timers(timers), m_link(link), m_trace(std::move(trace)) {
    if (m_config.voice.empty())
        m_config.voice = toneAlaw();
}

LineBox::~LineBox() {
    for (auto& [number, call] : m_calls) {
        m_timers.cancelTimer(call.ringTimer);
        for (Leg& leg : call.legs)
            dropPending(leg);
    }
    m_timers.cancelTimer(m_voiceTimer);
}

// ---------------------------------------------------------------- applications

int LineBox::registerApp(const Registration& registration, std::uint16_t& info) {
    info = checkRegistration(registration);
    if (info == 0 && m_apps.size() >= static_cast<std::size_t>(kMaxApps))
        info = kInfoTooManyApps;
    if (info != 0) {
        trace("! registration refused: MaxLogicalConnection=" +
              std::to_string(registration.maxLogicalConnection) +
              " MaxBDataBlocks=" + std::to_string(registration.maxBDataBlocks) +
              " MaxBDataLen=" + std::to_string(registration.maxBDataLen) + " Info=" + hex(info, 4));
        return 0;
    }
    App app;
    app.id = m_nextApp++;
    app.registration = registration;
    app.window = std::clamp(registration.maxBDataBlocks, 1u, kMaxWindow);
    trace("* " + std::to_string(app.id) +
          " registered MaxLogicalConnection=" + std::to_string(registration.maxLogicalConnection) +
          " MaxBDataBlocks=" + std::to_string(registration.maxBDataBlocks) +
          " MaxBDataLen=" + std::to_string(registration.maxBDataLen));
    const int id = app.id;
    m_apps.emplace(id, std::move(app));
    return id;
}

void LineBox::releaseApp(int appId) {
    if (m_apps.erase(appId) == 0)
        return;
    trace("* " + std::to_string(appId) + " released");
    std::vector<int> touched;
    for (auto& [number, call] : m_calls) {
        auto it = std::find_if(call.legs.begin(), call.legs.end(),
                               [appId](const Leg& l) { return l.app == appId; });
        if (it == call.legs.end())
            continue;
        dropPending(*it);
        call.legs.erase(it);
        if (call.connectedApp == appId && call.state == CallState::Connected) {
            // The application that had the call is gone: the line clears it towards the caller.
            call.state = CallState::Ended;
            trace("* call " + std::to_string(number) + " cleared by the release of application " +
                  std::to_string(appId));
        }
        touched.push_back(number);
    }
    for (int number : touched)
        finishIfDone(number);
    updateVoiceTimer();
}

void LineBox::handleMessage(int appId, const Bytes& payload) {
    auto appIt = m_apps.find(appId);
    if (appIt == m_apps.end())
        return;
    App& app = appIt->second;
    const auto message = decodeMessage(payload);
    if (message->status != DecodedMessage::Status::Ok) {
        rejectMalformed(app, *message);
        return;
    }
    const _cmsg& m = message->cmsg;
    trace("< " + std::to_string(app.id) + " " + commandName(message->command) + " " + describeParameters(m));
    if (m.Subcommand == CAPI_REQ)
        handleRequest(app, *message);
    else if (m.Subcommand == CAPI_RESP)
        handleResponse(app, *message);
    else
        unexpected(app, m, "an application sends only requests and responses");
}

// ---------------------------------------------------------------- sending

void LineBox::send(App& app, _cmsg& m) {
    m.ApplId = static_cast<_cword>(app.id);
    const Bytes bytes = encodeMessage(m);
    trace("> " + std::to_string(app.id) + " " + commandName(commandWord(m.Command, m.Subcommand)) + " " +
          describeParameters(m));
    m_link.sendToApp(app.id, bytes);
}

void LineBox::sendIndication(App& app, Leg& leg, _cmsg& m, std::uint16_t response, std::uint16_t dataHandle) {
    m.Messagenumber = app.nextMessageNumber++;
    send(app, m);
    Pending pending;
    pending.response = response;
    pending.address = m.adr.adrPLCI;
    pending.dataHandle = dataHandle;
    const int appId = app.id;
    const std::string what = commandName(response) + " to " +
                             commandName(commandWord(m.Command, m.Subcommand)) + " " + describeParameters(m);
    const auto timeout = m_config.responseTimeout;
    pending.timer = m_timers.startTimer(timeout, [this, appId, what, timeout]() {
        trace("! " + std::to_string(appId) + " missing " + what + " (no answer within " + seconds(timeout) +
              ")");
    });
    leg.pending.push_back(pending);
}

void LineBox::confirm(App& app, const _cmsg& request, std::uint16_t info, std::uint32_t address) {
    _cmsg m;
    initMessage(m, static_cast<std::uint16_t>(app.id), commandWord(request.Command, CAPI_CONF),
                request.Messagenumber, address);
    m.Info = info;
    if (request.Command == CAPI_DATA_B3)
        m.DataHandle = request.DataHandle;
    if (request.Command == CAPI_FACILITY)
        m.FacilitySelector = request.FacilitySelector;
    send(app, m);
}

void LineBox::rejectMalformed(App& app, const DecodedMessage& message) {
    const std::uint16_t info =
        message.status == DecodedMessage::Status::BadParameters ? kInfoBadCoding : kInfoIllegalMessage;
    const char* why = message.status == DecodedMessage::Status::BadLength ? "bad length"
                      : message.status == DecodedMessage::Status::UnknownCommand
                          ? "unknown command"
                          : "parameters run past the end";
    trace("! " + std::to_string(app.id) + " malformed message " + commandName(message.command) +
          " Length=" + std::to_string(message.length) + ": " + why + " (Info " + hex(info, 4) + ")");
    // A request still gets its confirmation, so the application learns why nothing happened.
    const std::uint16_t conf = static_cast<std::uint16_t>((message.command & 0xFF00) | CAPI_CONF);
    if ((message.command & 0xFF) == CAPI_REQ && parameterLayout(message.command) && parameterLayout(conf)) {
        _cmsg m;
        initMessage(m, static_cast<std::uint16_t>(app.id), conf, message.messageNumber, message.address);
        m.Info = info;
        send(app, m);
    }
}

void LineBox::unexpected(const App& app, const _cmsg& m, const char* why) {
    trace("! " + std::to_string(app.id) + " unexpected " + commandName(commandWord(m.Command, m.Subcommand)) +
          " " + describeParameters(m) + ": " + why);
}

bool LineBox::settlePending(Leg& leg, std::uint16_t response, std::uint32_t address,
                            std::uint16_t dataHandle) {
    auto it = std::find_if(leg.pending.begin(), leg.pending.end(), [&](const Pending& p) {
        return p.response == response && p.address == address &&
               (response != commandWord(CAPI_DATA_B3, CAPI_RESP) || p.dataHandle == dataHandle);
    });
    if (it == leg.pending.end())
        return false;
    m_timers.cancelTimer(it->timer);
    leg.pending.erase(it);
    return true;
}

void LineBox::dropPending(Leg& leg) {
    for (const Pending& p : leg.pending)
        m_timers.cancelTimer(p.timer);
    leg.pending.clear();
    leg.dataOut.clear();
}

// ---------------------------------------------------------------- requests

void LineBox::handleRequest(App& app, const DecodedMessage& message) {
    const _cmsg& m = message.cmsg;
    switch (m.Command) {
    case CAPI_LISTEN:
        onListen(app, m);
        break;
    case CAPI_ALERT:
        onAlert(app, m);
        break;
    case CAPI_CONNECT:
        // The simulated line only brings calls in.
        confirm(app, m, kInfoNoPlci, m.adr.adrController);
        break;
    case CAPI_DISCONNECT:
        onDisconnectReq(app, m);
        break;
    case CAPI_CONNECT_B3:
        onConnectB3Req(app, m);
        break;
    case CAPI_DISCONNECT_B3:
        onDisconnectB3Req(app, m);
        break;
    case CAPI_DATA_B3:
        onDataB3Req(app, message);
        break;
    case CAPI_FACILITY:
        confirm(app, m, kInfoFacilityNotSupported, m.adr.adrPLCI);
        break;
    case CAPI_RESET_B3:
        confirm(app, m, kInfoResetNotSupported, m.adr.adrNCCI);
        break;
    default: // INFO_REQ, SELECT_B_PROTOCOL_REQ
        confirm(app, m, kInfoWrongState, m.adr.adrPLCI);
        break;
    }
}

void LineBox::onListen(App& app, const _cmsg& m) {
    const unsigned controller = m.adr.adrController & 0x7F;
    if (controller < 1 || controller > m_config.controllers) {
        confirm(app, m, kInfoIllegalAddress, m.adr.adrController);
        return;
    }
    app.listens[controller] = Listen{m.InfoMask, m.CIPmask};
    confirm(app, m, 0, m.adr.adrController);
}

void LineBox::onAlert(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci) {
        confirm(app, m, kInfoIllegalAddress, m.adr.adrPLCI);
        return;
    }
    confirm(app, m, leg->state == LegState::Offered ? 0 : kInfoWrongState, m.adr.adrPLCI);
}

void LineBox::onDisconnectReq(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci) {
        confirm(app, m, kInfoIllegalAddress, m.adr.adrPLCI);
        return;
    }
    if (leg->state != LegState::Offered && leg->state != LegState::Connecting &&
        leg->state != LegState::Connected) {
        confirm(app, m, kInfoWrongState, m.adr.adrPLCI);
        return;
    }
    confirm(app, m, 0, m.adr.adrPLCI);
    if (call->connectedApp == app.id && call->state == CallState::Connected) {
        call->state = CallState::Ended; // the application hangs up: the caller hears the line clear
        trace("* call " + std::to_string(call->number) + " cleared by application " + std::to_string(app.id));
    }
    clearLeg(*call, *leg, 0);
}

void LineBox::onConnectB3Req(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci) {
        confirm(app, m, kInfoIllegalAddress, m.adr.adrPLCI);
        return;
    }
    if (leg->state != LegState::Connected || leg->b3 != B3State::None) {
        confirm(app, m, kInfoWrongState, m.adr.adrPLCI);
        return;
    }
    confirm(app, m, 0, call->ncci);
    sendConnectB3ActiveInd(*call, *leg);
}

void LineBox::onDisconnectB3Req(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrNCCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrNCCI != call->ncci) {
        confirm(app, m, kInfoIllegalAddress, m.adr.adrNCCI);
        return;
    }
    if (leg->state != LegState::Connected ||
        (leg->b3 != B3State::Offered && leg->b3 != B3State::Activating && leg->b3 != B3State::Active)) {
        confirm(app, m, kInfoWrongState, m.adr.adrNCCI);
        return;
    }
    confirm(app, m, 0, m.adr.adrNCCI);
    sendDisconnectB3Ind(*call, *leg, 0);
}

void LineBox::onDataB3Req(App& app, const DecodedMessage& message) {
    const _cmsg& m = message.cmsg;
    Call* call = findCall(m.adr.adrNCCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    std::uint16_t info = 0;
    if (!leg || m.adr.adrNCCI != call->ncci)
        info = kInfoIllegalAddress;
    else if (leg->b3 != B3State::Active)
        info = kInfoWrongState;
    else if (m.DataLength > app.registration.maxBDataLen)
        info = kInfoDataLength;
    else if (message.trailing.size() < m.DataLength)
        info = kInfoBadCoding; // the frame does not carry the block it announces
    if (info == 0) {
        call->rxOctets += m.DataLength;
        for (std::size_t i = 0; i < m.DataLength; ++i) {
            call->rxHash ^= message.trailing[i];
            call->rxHash *= 16777619u;
        }
    }
    confirm(app, m, info, m.adr.adrNCCI);
}

// ---------------------------------------------------------------- responses

void LineBox::handleResponse(App& app, const DecodedMessage& message) {
    const _cmsg& m = message.cmsg;
    switch (m.Command) {
    case CAPI_CONNECT:
        onConnectResp(app, m);
        break;
    case CAPI_CONNECT_ACTIVE:
        onConnectActiveResp(app, m);
        break;
    case CAPI_CONNECT_B3:
        onConnectB3Resp(app, m);
        break;
    case CAPI_CONNECT_B3_ACTIVE:
        onConnectB3ActiveResp(app, m);
        break;
    case CAPI_DISCONNECT_B3:
        onDisconnectB3Resp(app, m);
        break;
    case CAPI_DISCONNECT:
        onDisconnectResp(app, m);
        break;
    case CAPI_DATA_B3: {
        Call* call = findCall(m.adr.adrNCCI);
        Leg* leg = call ? findLeg(*call, app.id) : nullptr;
        if (!leg || !settlePending(*leg, commandWord(CAPI_DATA_B3, CAPI_RESP), m.adr.adrNCCI, m.DataHandle)) {
            unexpected(app, m, "no such data block is waiting for an answer");
            break;
        }
        std::erase(leg->dataOut, m.DataHandle);
        break;
    }
    case CAPI_FACILITY: {
        Call* call = findCall(m.adr.adrPLCI);
        Leg* leg = call ? findLeg(*call, app.id) : nullptr;
        if (!leg || !settlePending(*leg, commandWord(CAPI_FACILITY, CAPI_RESP), m.adr.adrPLCI))
            unexpected(app, m, "no FACILITY_IND is waiting for an answer");
        break;
    }
    default:
        unexpected(app, m, "no such indication is waiting for an answer");
        break;
    }
}

void LineBox::onConnectResp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci || leg->state != LegState::Offered) {
        unexpected(app, m, "no CONNECT_IND is waiting for an answer");
        return;
    }
    settlePending(*leg, commandWord(CAPI_CONNECT, CAPI_RESP), call->plci);
    if (m.Reject == 1) {
        // Ignore: the application takes no part, the phones on the line go on ringing. It hears of the end
        // of the call together with everyone else.
        leg->state = LegState::Ignored;
        return;
    }
    if (m.Reject != 0) {
        if (m.Reject > 8 && (m.Reject & 0xFF00) != 0x3400)
            unexpected(app, m, "reject value unknown to CAPI 2.0, treated as normal call clearing");
        sendDisconnectInd(*call, *leg, rejectReason(m.Reject));
        return;
    }
    if (call->state != CallState::Ringing) {
        sendDisconnectInd(*call, *leg, kReasonAnotherApp);
        return;
    }
    if (connectedCalls(call->controller) >= m_config.channels) {
        trace("* call " + std::to_string(call->number) + ": no free B channel for application " +
              std::to_string(app.id));
        sendDisconnectInd(*call, *leg, kReasonNoChannel);
        return;
    }
    accept(*call, *leg);
}

void LineBox::onConnectActiveResp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci ||
        !settlePending(*leg, commandWord(CAPI_CONNECT_ACTIVE, CAPI_RESP), call->plci)) {
        unexpected(app, m, "no CONNECT_ACTIVE_IND is waiting for an answer");
        return;
    }
    if (leg->state != LegState::Connecting)
        return; // cleared meanwhile
    leg->state = LegState::Connected;
    // Speech calls get their transparent B3 connection from the line side at once.
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT_B3, CAPI_IND), 0,
                call->ncci);
    leg->b3 = B3State::Offered;
    sendIndication(app, *leg, ind, commandWord(CAPI_CONNECT_B3, CAPI_RESP));
}

void LineBox::onConnectB3Resp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrNCCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrNCCI != call->ncci ||
        !settlePending(*leg, commandWord(CAPI_CONNECT_B3, CAPI_RESP), call->ncci)) {
        unexpected(app, m, "no CONNECT_B3_IND is waiting for an answer");
        return;
    }
    if (leg->b3 != B3State::Offered || leg->state != LegState::Connected)
        return; // cleared meanwhile
    if (m.Reject != 0) {
        sendDisconnectB3Ind(*call, *leg, 0);
        return;
    }
    sendConnectB3ActiveInd(*call, *leg);
}

void LineBox::onConnectB3ActiveResp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrNCCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrNCCI != call->ncci ||
        !settlePending(*leg, commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_RESP), call->ncci)) {
        unexpected(app, m, "no CONNECT_B3_ACTIVE_IND is waiting for an answer");
        return;
    }
    if (leg->b3 != B3State::Activating)
        return;
    leg->b3 = B3State::Active;
    updateVoiceTimer();
}

void LineBox::onDisconnectB3Resp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrNCCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrNCCI != call->ncci ||
        !settlePending(*leg, commandWord(CAPI_DISCONNECT_B3, CAPI_RESP), call->ncci)) {
        unexpected(app, m, "no DISCONNECT_B3_IND is waiting for an answer");
        return;
    }
    leg->b3 = B3State::None;
    if (leg->state == LegState::Clearing)
        sendDisconnectInd(*call, *leg, leg->clearingReason);
}

void LineBox::onDisconnectResp(App& app, const _cmsg& m) {
    Call* call = findCall(m.adr.adrPLCI);
    Leg* leg = call ? findLeg(*call, app.id) : nullptr;
    if (!leg || m.adr.adrPLCI != call->plci ||
        !settlePending(*leg, commandWord(CAPI_DISCONNECT, CAPI_RESP), call->plci)) {
        unexpected(app, m, "no DISCONNECT_IND is waiting for an answer");
        return;
    }
    dropPending(*leg);
    const int appId = app.id;
    std::erase_if(call->legs, [appId](const Leg& l) { return l.app == appId; });
    finishIfDone(call->number);
}

// ---------------------------------------------------------------- calls

LineBox::Call* LineBox::findCall(std::uint32_t address) {
    const int number = static_cast<int>((address >> 8) & 0xFF);
    auto it = m_calls.find(number);
    if (it == m_calls.end() || (address & 0xFFFF) != it->second.plci)
        return nullptr;
    return &it->second;
}

LineBox::Leg* LineBox::findLeg(Call& call, int app) {
    for (Leg& leg : call.legs)
        if (leg.app == app)
            return &leg;
    return nullptr;
}

void LineBox::accept(Call& call, Leg& leg) {
    m_timers.cancelTimer(call.ringTimer);
    call.ringTimer = 0;
    call.state = CallState::Connected;
    call.connectedApp = leg.app;
    trace("* call " + std::to_string(call.number) + " answered by application " + std::to_string(leg.app));
    const int winner = leg.app;
    for (Leg& other : call.legs)
        if (other.app != winner && (other.state == LegState::Offered || other.state == LegState::Ignored))
            sendDisconnectInd(call, other, kReasonAnotherApp);
    Leg* self = findLeg(call, winner);
    App& app = m_apps.at(winner);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT_ACTIVE, CAPI_IND), 0,
                call.plci);
    self->state = LegState::Connecting;
    sendIndication(app, *self, ind, commandWord(CAPI_CONNECT_ACTIVE, CAPI_RESP));
}

void LineBox::sendDisconnectInd(Call& call, Leg& leg, std::uint16_t reason) {
    dropPending(leg);
    App& app = m_apps.at(leg.app);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_DISCONNECT, CAPI_IND), 0,
                call.plci);
    ind.Reason = reason;
    leg.state = LegState::DisconnectSent;
    sendIndication(app, leg, ind, commandWord(CAPI_DISCONNECT, CAPI_RESP));
}

void LineBox::sendDisconnectB3Ind(Call& call, Leg& leg, std::uint16_t reason) {
    App& app = m_apps.at(leg.app);
    // Answers to data blocks and earlier B3 indications are no longer of interest.
    for (auto it = leg.pending.begin(); it != leg.pending.end();) {
        if ((it->response >> 8) == CAPI_DATA_B3 || (it->response >> 8) == CAPI_CONNECT_B3 ||
            (it->response >> 8) == CAPI_CONNECT_B3_ACTIVE) {
            m_timers.cancelTimer(it->timer);
            it = leg.pending.erase(it);
        } else {
            ++it;
        }
    }
    leg.dataOut.clear();
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_DISCONNECT_B3, CAPI_IND), 0,
                call.ncci);
    ind.Reason_B3 = reason;
    leg.b3 = B3State::Clearing;
    sendIndication(app, leg, ind, commandWord(CAPI_DISCONNECT_B3, CAPI_RESP));
    updateVoiceTimer();
}

void LineBox::sendConnectB3ActiveInd(Call& call, Leg& leg) {
    App& app = m_apps.at(leg.app);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 0,
                call.ncci);
    leg.b3 = B3State::Activating;
    sendIndication(app, leg, ind, commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_RESP));
}

void LineBox::clearLeg(Call& call, Leg& leg, std::uint16_t reason) {
    if (leg.state == LegState::DisconnectSent || leg.state == LegState::Clearing)
        return;
    switch (leg.b3) {
    case B3State::Offered:
    case B3State::Activating:
    case B3State::Active:
        leg.state = LegState::Clearing;
        leg.clearingReason = reason;
        sendDisconnectB3Ind(call, leg, 0);
        break;
    case B3State::Clearing:
        leg.state = LegState::Clearing;
        leg.clearingReason = reason;
        break;
    case B3State::None:
        sendDisconnectInd(call, leg, reason);
        break;
    }
}

void LineBox::endCall(Call& call, std::uint16_t reason) {
    m_timers.cancelTimer(call.ringTimer);
    call.ringTimer = 0;
    call.state = CallState::Ended;
    for (Leg& leg : call.legs)
        clearLeg(call, leg, reason);
    finishIfDone(call.number);
}

void LineBox::finishIfDone(int callNumber) {
    auto it = m_calls.find(callNumber);
    if (it == m_calls.end())
        return;
    Call& call = it->second;
    if (call.state == CallState::Ringing || !call.legs.empty())
        return;
    m_timers.cancelTimer(call.ringTimer);
    trace("* call " + std::to_string(callNumber) + " gone");
    m_calls.erase(it);
    updateVoiceTimer();
}

int LineBox::freeCallNumber() const {
    for (int n = 1; n <= kMaxCalls; ++n)
        if (!m_calls.contains(n))
            return n;
    return 0;
}

bool LineBox::offerTo(const App& app, const Call& call) const {
    auto it = app.listens.find(call.controller);
    if (it == app.listens.end())
        return false;
    const std::uint32_t mask = it->second.cipMask;
    return (mask & 1u) != 0 || (call.spec.cip < 32 && (mask & (1u << call.spec.cip)) != 0);
}

void LineBox::sendConnectInd(Call& call, App& app) {
    const Service service = serviceFor(call.spec.cip);
    const Bytes called = makeStruct(std::string(1, '\x81') + call.spec.to);
    // A withheld number arrives as an empty struct: the network passes no digits to the called side.
    const Bytes calling = call.spec.withheld
                              ? makeStruct("")
                              : makeStruct(std::string(1, static_cast<char>(typeOctet(call.spec.fromType))) +
                                           std::string(1, '\x83') + call.spec.from);
    const Bytes bc = makeStruct(service.bc);
    const Bytes hlc = makeStruct(service.hlc);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT, CAPI_IND), 0, call.plci);
    ind.CIPValue = static_cast<_cword>(call.spec.cip);
    ind.CalledPartyNumber = const_cast<unsigned char*>(called.data());
    ind.CallingPartyNumber = const_cast<unsigned char*>(calling.data());
    ind.BC = const_cast<unsigned char*>(bc.data());
    ind.HLC = const_cast<unsigned char*>(hlc.data());
    Leg leg;
    leg.app = app.id;
    call.legs.push_back(std::move(leg));
    sendIndication(app, call.legs.back(), ind, commandWord(CAPI_CONNECT, CAPI_RESP));
}

unsigned LineBox::connectedCalls(unsigned controller) const {
    unsigned count = 0;
    for (const auto& [number, call] : m_calls)
        if (call.controller == controller && call.connectedApp != 0 && call.state == CallState::Connected)
            ++count;
    return count;
}

// ---------------------------------------------------------------- network side

std::string LineBox::checkRingSpec(const RingSpec& spec) {
    if (spec.to.empty() || spec.to.size() > 32 || !allDigits(spec.to))
        return "the called number (MSN) must be 1 to 32 digits";
    if (!spec.withheld && (spec.from.empty() || spec.from.size() > 32 || !allDigits(spec.from, "*#")))
        return "the calling number must be 1 to 32 digits (or use withheld)";
    if (spec.cip > 28)
        return "the CIP value must be 0 to 28";
    if (spec.fromType != "unknown" && spec.fromType != "international" && spec.fromType != "national" &&
        spec.fromType != "subscriber")
        return "the number type must be unknown, international, national or subscriber";
    if (spec.ringTime.count() < 0 || spec.ringTime > std::chrono::hours(24))
        return "the ringing time must be 0 to 86400 seconds";
    return {};
}

std::string LineBox::ring(const RingSpec& spec, int& callNumber) {
    callNumber = 0;
    if (std::string error = checkRingSpec(spec); !error.empty())
        return error;
    const int number = freeCallNumber();
    if (number == 0)
        return "no free call number: " + std::to_string(kMaxCalls) + " calls are in progress";
    Call& call = m_calls[number];
    call.number = number;
    call.controller = 1;
    call.plci = call.controller + static_cast<std::uint32_t>(number) * 256u;
    call.ncci = call.plci + 0x10000u;
    call.spec = spec;
    call.voice = VoiceSource(&m_config.voice);
    trace("* call " + std::to_string(number) + " ringing PLCI=" + hex(call.plci, 8) +
          " from=" + (spec.withheld ? std::string("withheld") : spec.from) + " to=" + spec.to +
          " CIP=" + std::to_string(spec.cip));
    if (spec.ringTime.count() > 0) {
        call.ringTimer = m_timers.startTimer(spec.ringTime, [this, number]() {
            auto it = m_calls.find(number);
            if (it == m_calls.end())
                return;
            it->second.ringTimer = 0;
            trace("* call " + std::to_string(number) + " not answered: the caller gives up");
            endCall(it->second, kReasonNormal);
        });
    }
    for (auto& [id, app] : m_apps)
        if (offerTo(app, call))
            sendConnectInd(call, app);
    callNumber = number;
    return {};
}

std::string LineBox::hangup(int number) {
    auto it = m_calls.find(number);
    if (it == m_calls.end())
        return "unknown call " + std::to_string(number);
    Call& call = it->second;
    if (call.state == CallState::Ended)
        return "call " + std::to_string(number) + " is already being cleared";
    trace("* call " + std::to_string(number) + " hung up by the caller");
    endCall(call, kReasonNormal);
    return {};
}

std::string LineBox::answerElsewhere(int number) {
    auto it = m_calls.find(number);
    if (it == m_calls.end())
        return "unknown call " + std::to_string(number);
    Call& call = it->second;
    if (call.state != CallState::Ringing)
        return "call " + std::to_string(number) + " is no longer ringing";
    trace("* call " + std::to_string(number) + " answered by a phone on the line");
    endCall(call, kReasonNonSelected);
    return {};
}

std::string LineBox::dtmf(int number, const std::string& digits) {
    auto it = m_calls.find(number);
    if (it == m_calls.end())
        return "unknown call " + std::to_string(number);
    if (digits.empty() || digits.size() > 64 || !allDigits(digits, "*#ABCD"))
        return "DTMF digits must be 1 to 64 of 0-9 * # A B C D";
    Call& call = it->second;
    Leg* leg = call.state == CallState::Connected ? findLeg(call, call.connectedApp) : nullptr;
    if (!leg || leg->state != LegState::Connected)
        return "call " + std::to_string(number) + " is not connected to an application";
    App& app = m_apps.at(leg->app);
    const Bytes parameter = makeStruct(digits);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_FACILITY, CAPI_IND), 0, call.plci);
    ind.FacilitySelector = 1; // DTMF
    ind.FacilityIndicationParameter = const_cast<unsigned char*>(parameter.data());
    sendIndication(app, *leg, ind, commandWord(CAPI_FACILITY, CAPI_RESP));
    return {};
}

std::vector<std::string> LineBox::status() const {
    std::vector<std::string> lines;
    for (const auto& [id, app] : m_apps) {
        std::string line = "app " + std::to_string(id) +
                           " MaxBDataBlocks=" + std::to_string(app.registration.maxBDataBlocks) +
                           " MaxBDataLen=" + std::to_string(app.registration.maxBDataLen) + " listen=";
        if (app.listens.empty())
            line += "none";
        bool first = true;
        for (const auto& [controller, listen] : app.listens) {
            line += (first ? "" : ",") + std::to_string(controller) + ":" + hex(listen.cipMask, 8);
            first = false;
        }
        lines.push_back(line);
    }
    static const char* const legNames[] = {"offered",   "ignored",  "connecting",
                                           "connected", "clearing", "disconnecting"};
    for (const auto& [number, call] : m_calls) {
        const char* state = call.state == CallState::Ringing     ? "ringing"
                            : call.state == CallState::Connected ? "connected"
                                                                 : "ended";
        std::string line = "call " + std::to_string(number) + " state=" + state +
                           " PLCI=" + hex(call.plci, 8) +
                           " from=" + (call.spec.withheld ? std::string("withheld") : call.spec.from) +
                           " to=" + call.spec.to + " CIP=" + std::to_string(call.spec.cip) + " apps=";
        if (call.legs.empty())
            line += "none";
        bool first = true;
        for (const Leg& leg : call.legs) {
            line +=
                (first ? "" : ",") + std::to_string(leg.app) + ":" + legNames[static_cast<int>(leg.state)];
            if (leg.b3 == B3State::Active)
                line += "+b3";
            first = false;
        }
        line += " rx=" + std::to_string(call.rxOctets) + " rx-fnv=" + hex(call.rxHash, 8) +
                " tx=" + std::to_string(call.txOctets);
        lines.push_back(line);
    }
    return lines;
}

// ---------------------------------------------------------------- voice

void LineBox::updateVoiceTimer() {
    bool needed = false;
    for (const auto& [number, call] : m_calls)
        for (const Leg& leg : call.legs)
            needed = needed || leg.b3 == B3State::Active;
    if (needed && m_voiceTimer == 0)
        m_voiceTimer = m_timers.startTimer(kVoiceInterval, [this]() { voiceTick(); });
    else if (!needed && m_voiceTimer != 0) {
        m_timers.cancelTimer(m_voiceTimer);
        m_voiceTimer = 0;
    }
}

void LineBox::voiceTick() {
    m_voiceTimer = 0;
    for (auto& [number, call] : m_calls)
        for (Leg& leg : call.legs)
            if (leg.b3 == B3State::Active)
                deliverVoice(call, leg, m_apps.at(leg.app));
    updateVoiceTimer();
}

void LineBox::deliverVoice(Call& call, Leg& leg, App& app) {
    // 128 ms of the caller at 8000 samples a second, in blocks the application can take.
    const std::size_t blockSize = std::min<std::size_t>(kVoiceBlock, app.registration.maxBDataLen);
    std::size_t remaining = kVoiceBlock;
    std::uint8_t block[kVoiceBlock];
    while (remaining > 0) {
        if (leg.dataOut.size() >= app.window) {
            if (!leg.windowFullReported)
                trace("! " + std::to_string(app.id) + " DATA_B3_IND window full (" +
                      std::to_string(app.window) + " blocks unanswered): the caller's voice is dropped");
            leg.windowFullReported = true;
            return;
        }
        const std::size_t size = std::min(blockSize, remaining);
        call.voice.fill(block, size);
        const std::uint16_t handle = leg.nextDataHandle++;
        const std::uint16_t messageNumber = app.nextMessageNumber++;
        Bytes bytes = encodeDataB3Ind(static_cast<std::uint16_t>(app.id), messageNumber, call.ncci, handle,
                                      block, size);
        trace("> " + std::to_string(app.id) + " DATA_B3_IND NCCI=" + hex(call.ncci, 8) +
              " DataLength=" + std::to_string(size) + " DataHandle=" + std::to_string(handle));
        m_link.sendToApp(app.id, bytes);
        leg.dataOut.push_back(handle);
        leg.windowFullReported = false;
        Pending pending;
        pending.response = commandWord(CAPI_DATA_B3, CAPI_RESP);
        pending.address = call.ncci;
        pending.dataHandle = handle;
        const int appId = app.id;
        const std::string what =
            "DATA_B3_RESP to DATA_B3_IND NCCI=" + hex(call.ncci, 8) + " DataHandle=" + std::to_string(handle);
        const auto timeout = m_config.responseTimeout;
        pending.timer = m_timers.startTimer(timeout, [this, appId, what, timeout]() {
            trace("! " + std::to_string(appId) + " missing " + what + " (no answer within " +
                  seconds(timeout) + ")");
        });
        leg.pending.push_back(pending);
        call.txOctets += size;
        remaining -= size;
    }
}

} // namespace linesim
