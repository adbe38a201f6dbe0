#include "linesim/linebox.h"

#include "linesim/lineboxdetail.h"

#include <algorithm>
#include <cstdio>

namespace linesim {

using namespace detail;

LineBox::LineBox(BoxConfig config, Timers& timers, AppLink& link, TraceSink trace)
    : m_config(std::move(config)), m_timers(timers), m_link(link), m_trace(std::move(trace)) {
    if (m_config.voice.empty())
        m_config.voice = toneLine();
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
    const bool onDemand = info == 0 && m_refuseRegistrations != 0;
    if (onDemand)
        info = m_refuseRegistrations;
    if (info != 0) {
        trace("! registration refused: MaxLogicalConnection=" +
              std::to_string(registration.maxLogicalConnection) +
              " MaxBDataBlocks=" + std::to_string(registration.maxBDataBlocks) +
              " MaxBDataLen=" + std::to_string(registration.maxBDataLen) + " Info=" + hexText(info, 4) +
              (onDemand ? " (refusing registrations)" : ""));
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
            reportEnd(number);
        }
        touched.push_back(number);
    }
    for (int number : touched)
        finishIfDone(number);
    updateVoiceTimer();
}

std::string LineBox::dropApp(int appId, const std::string& afterMessage) {
    auto it = m_apps.find(appId);
    if (it == m_apps.end() || it->second.dropped)
        return "unknown application " + std::to_string(appId);
    App& app = it->second;
    if (!afterMessage.empty()) {
        if (!isSentByBox(afterMessage))
            return "\"" + afterMessage + "\" is not a message the box sends";
        app.dropAfter = afterMessage;
        trace("* " + std::to_string(appId) + " will be cut off after the next " + afterMessage);
        return {};
    }
    cutOff(app);
    return {};
}

void LineBox::cutOff(App& app) {
    app.dropped = true;
    app.dropAfter.clear();
    trace("! " + std::to_string(app.id) + " cut off by the line (the box stays up)");
    m_link.dropApp(app.id);
}

LineBox::App* LineBox::misbehaviourTarget(int appId, std::string& error) {
    auto it = m_apps.find(appId);
    if (it == m_apps.end() || it->second.dropped) {
        error = "unknown application " + std::to_string(appId);
        return nullptr;
    }
    if (it->second.stalled) {
        error = "application " + std::to_string(appId) + " is stalled: nothing more can go out to it";
        return nullptr;
    }
    return &it->second;
}

namespace {

// The first octets of a payload in hex, for the trace.
std::string hexOctets(const Bytes& octets) {
    constexpr std::size_t kShown = 64;
    std::string text;
    char two[3];
    for (std::size_t i = 0; i < octets.size() && i < kShown; ++i) {
        std::snprintf(two, sizeof two, "%02X", octets[i]);
        text += two;
    }
    if (octets.size() > kShown)
        text += "...";
    return text;
}

} // namespace

std::string LineBox::sendRaw(int appId, const Bytes& payload) {
    std::string error;
    App* app = misbehaviourTarget(appId, error);
    if (!app)
        return error;
    if (payload.empty() || payload.size() > kMaxFrameLength - 2)
        return "a raw message must be 1 to " + std::to_string(kMaxFrameLength - 2) + " octets";
    trace("> " + std::to_string(appId) + " RAW Octets=" + std::to_string(payload.size()) +
          " Data=" + hexOctets(payload));
    m_link.sendToApp(appId, payload);
    return {};
}

std::string LineBox::sendHalfFrame(int appId, std::size_t announced, const Bytes& octets) {
    std::string error;
    App* app = misbehaviourTarget(appId, error);
    if (!app)
        return error;
    // libcapi20 reads a frame into a buffer of kMaxFrameLength octets; announcing more would overrun the
    // library itself rather than test the application.
    if (announced < 1 || announced > kMaxFrameLength - 2)
        return "the announced payload must be 1 to " + std::to_string(kMaxFrameLength - 2) + " octets";
    if (octets.size() >= announced)
        return "half a frame must carry fewer octets than it announces (" + std::to_string(octets.size()) +
               " of " + std::to_string(announced) + ")";
    const std::size_t frameLength = announced + 2;
    Bytes bytes(2 + octets.size());
    bytes[0] = static_cast<std::uint8_t>(frameLength >> 8);
    bytes[1] = static_cast<std::uint8_t>(frameLength & 0xFF);
    std::copy(octets.begin(), octets.end(), bytes.begin() + 2);
    trace("> " + std::to_string(appId) + " HALF-FRAME Announced=" + std::to_string(announced) +
          " Octets=" + std::to_string(octets.size()) + " Data=" + hexOctets(octets));
    trace("! " + std::to_string(appId) +
          " stalled: the box sends nothing more on this link and answers nothing");
    app->stalled = true;
    app->dropAfter.clear();
    m_link.stallApp(appId, bytes);
    return {};
}

std::string LineBox::silenceApp(int appId) {
    auto it = m_apps.find(appId);
    if (it == m_apps.end() || it->second.dropped)
        return "unknown application " + std::to_string(appId);
    trace("! " + std::to_string(appId) +
          " silenced: the box no longer reads or writes its link, which stays open");
    m_link.silenceApp(appId);
    // To the line the application is gone, as if it had released.
    releaseApp(appId);
    return {};
}

bool LineBox::isSentByBox(const std::string& name) {
    for (unsigned command = 0; command < 0x100; ++command)
        for (const std::uint8_t subcommand : {CAPI_CONF, CAPI_IND}) {
            const auto word = commandWord(static_cast<std::uint8_t>(command), subcommand);
            if (parameterLayout(word) && commandName(word) == name)
                return true;
        }
    return false;
}

void LineBox::handleMessage(int appId, const Bytes& payload) {
    auto appIt = m_apps.find(appId);
    if (appIt == m_apps.end() || appIt->second.dropped)
        return;
    App& app = appIt->second;
    const auto message = decodeMessage(payload);
    if (message->status != DecodedMessage::Status::Ok) {
        rejectMalformed(app, *message);
        return;
    }
    const _cmsg& m = message->cmsg;
    trace("< " + std::to_string(app.id) + " " + commandName(message->command) + " " + describeParameters(m));
    if (app.stalled)
        return; // a hung box: it hears, but does nothing about it
    if (m.Subcommand == CAPI_REQ)
        handleRequest(app, *message);
    else if (m.Subcommand == CAPI_RESP)
        handleResponse(app, *message);
    else
        unexpected(app, m, "an application sends only requests and responses");
}

// ---------------------------------------------------------------- sending

void LineBox::send(App& app, _cmsg& m) {
    if (app.dropped || app.stalled)
        return; // the link is being cut (the release follows) or cannot carry another frame
    m.ApplId = static_cast<_cword>(app.id);
    const Bytes bytes = encodeMessage(m);
    const std::string name = commandName(commandWord(m.Command, m.Subcommand));
    trace("> " + std::to_string(app.id) + " " + name + " " + describeParameters(m));
    m_link.sendToApp(app.id, bytes);
    if (!app.dropAfter.empty() && app.dropAfter == name)
        cutOff(app);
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
          " Length=" + std::to_string(message.length) + ": " + why + " (Info " + hexText(info, 4) + ")");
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
        reportEnd(call->number);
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
        if (m_config.keepReceived) {
            const std::size_t room = kMaxKeptVoice - std::min(kMaxKeptVoice, call->rxVoice.size());
            const std::size_t kept = std::min<std::size_t>(room, m.DataLength);
            call->rxVoice.insert(call->rxVoice.end(), message.trailing.begin(),
                                 message.trailing.begin() + static_cast<std::ptrdiff_t>(kept));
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
    case CAPI_INFO: {
        Call* call = findCall(m.adr.adrPLCI);
        Leg* leg = call ? findLeg(*call, app.id) : nullptr;
        if (!leg || !settlePending(*leg, commandWord(CAPI_INFO, CAPI_RESP), m.adr.adrPLCI))
            unexpected(app, m, "no INFO_IND is waiting for an answer");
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

} // namespace linesim
