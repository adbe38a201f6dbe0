// LineBox: the calls, the network side (ring, hang-up, answer elsewhere, DTMF) and the caller's voice.
#include "linesim/linebox.h"

#include "linesim/lineboxdetail.h"

#include <algorithm>
#include <cstdio>

namespace linesim {

using namespace detail;

// ---------------------------------------------------------------- calls

LineBox::Call* LineBox::findCall(std::uint32_t address) {
    // PLCI and NCCI both carry the call number in their second octet, so either one finds the
    // call: for call 3 on controller 1 they are 0x0301 and 0x10301, and both give 3.
    const int number = static_cast<int>((address >> 8) & 0xFF);
    auto it = m_calls.find(number);
    // Comparing the low 16 bits ignores the NCCI's upper half but still checks the controller:
    // 0x0302 also gives call 3, yet does not match its PLCI 0x0301.
    if (it == m_calls.end() || (address & 0xFFFF) != it->second.plci)
        return nullptr;
    return &it->second;
}

// Returns a pointer into `call.legs`, or nullptr when the application has no leg in the call.
// Adding or erasing legs can invalidate it, so look the leg up again after such a change.
LineBox::Leg* LineBox::findLeg(Call& call, int app) {
    for (Leg& leg : call.legs)
        if (leg.app == app)
            return &leg;
    return nullptr;
}

// The call goes to the application of `leg`: the ringing ends, the other applications lose the
// call, and the winner gets CONNECT_ACTIVE_IND. Both the winner and the losers must still be in
// `m_apps`, since the lookups throw for an unknown number.
void LineBox::accept(Call& call, Leg& leg) {
    // The ring timer's handler checks that the call exists, not that it still rings, so a timer
    // left running would end the answered call.
    m_timers.cancelTimer(call.ringTimer);
    call.ringTimer = 0;
    call.state = CallState::Connected;
    call.connectedApp = leg.app;
    trace("* call " + std::to_string(call.number) + " answered by application " + std::to_string(leg.app));
    if (m_observer)
        m_observer->callConnected(call.number, false);
    const int winner = leg.app;
    // Legs that are already being cleared have their own disconnect under way and get no second
    // one. The losers' legs stay in the call here; finishIfDone waits until they are gone.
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

// Last step of a leg: nothing but the DISCONNECT_RESP is awaited after it. A leg whose B3
// connection is up goes through clearLeg, which takes that connection down first.
void LineBox::sendDisconnectInd(Call& call, Leg& leg, std::uint16_t reason) {
    // Has to come before sendIndication, so that the response expected to this DISCONNECT_IND is
    // not dropped along with the old ones.
    dropPending(leg);
    App& app = m_apps.at(leg.app);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_DISCONNECT, CAPI_IND), 0,
                call.plci);
    ind.Reason = reason;
    leg.state = LegState::DisconnectSent;
    sendIndication(app, leg, ind, commandWord(CAPI_DISCONNECT, CAPI_RESP));
}

// Takes down the B channel connection while the call itself (the PLCI) stays up for the leg. Its
// state goes to Clearing, which also ends the voice delivery to it.
void LineBox::sendDisconnectB3Ind(Call& call, Leg& leg, std::uint16_t reason) {
    App& app = m_apps.at(leg.app);
    // Answers to data blocks and earlier B3 indications are no longer of interest.
    for (auto it = leg.pending.begin(); it != leg.pending.end();) {
        // The high octet of the command word is the command. Expected answers that concern the
        // call rather than the B channel, such as CONNECT_ACTIVE_RESP or INFO_RESP, stay pending.
        if ((it->response >> 8) == CAPI_DATA_B3 || (it->response >> 8) == CAPI_CONNECT_B3 ||
            (it->response >> 8) == CAPI_CONNECT_B3_ACTIVE) {
            // Without this the timer would later trace a missing response for an entry that no
            // longer exists.
            m_timers.cancelTimer(it->timer);
            it = leg.pending.erase(it);
        } else {
            ++it;
        }
    }
    // Goes together with the pending entries removed above: the unanswered blocks no longer count
    // against the window.
    leg.dataOut.clear();
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_DISCONNECT_B3, CAPI_IND), 0,
                call.ncci);
    ind.Reason_B3 = reason;
    leg.b3 = B3State::Clearing;
    sendIndication(app, leg, ind, commandWord(CAPI_DISCONNECT_B3, CAPI_RESP));
    // Must follow the change of `leg.b3`, because the timer stops when no leg is Active any more.
    updateVoiceTimer();
}

// Voice does not flow yet: voiceTick serves legs in state Active, and this one is Activating while
// CONNECT_B3_ACTIVE_RESP is awaited.
void LineBox::sendConnectB3ActiveInd(Call& call, Leg& leg) {
    App& app = m_apps.at(leg.app);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 0,
                call.ncci);
    leg.b3 = B3State::Activating;
    sendIndication(app, leg, ind, commandWord(CAPI_CONNECT_B3_ACTIVE, CAPI_RESP));
}

// Disconnects one application in the order CAPI asks for: first the B3 connection, if there is
// one, then the call. `reason` ends up in the DISCONNECT_IND, either now or, kept in
// `clearingReason`, after the application has answered the B3 clearing.
void LineBox::clearLeg(Call& call, Leg& leg, std::uint16_t reason) {
    // A second clearing changes nothing, so the first reason stands and the application does not
    // get two disconnects.
    if (leg.state == LegState::DisconnectSent || leg.state == LegState::Clearing)
        return;
    switch (leg.b3) {
    case B3State::Offered:
    case B3State::Activating:
    case B3State::Active:
        leg.state = LegState::Clearing;
        leg.clearingReason = reason;
        // The 0 is the B3 reason of this message; the reason for ending the call waits in
        // `clearingReason`.
        sendDisconnectB3Ind(call, leg, 0);
        break;
    // A DISCONNECT_B3_IND is already out, so recording the reason is enough: its answer then leads
    // on to the DISCONNECT_IND.
    case B3State::Clearing:
        leg.state = LegState::Clearing;
        leg.clearingReason = reason;
        break;
    case B3State::None:
        sendDisconnectInd(call, leg, reason);
        break;
    }
}

void LineBox::reportEnd(int callNumber) {
    if (m_observer)
        m_observer->callEnded(callNumber);
}

// Common end of a call for the caller's hang-up, the ring timeout and an answer by a phone. The
// call can be erased before this returns, so callers must not use their reference to it
// afterwards.
void LineBox::endCall(Call& call, std::uint16_t reason) {
    // Call numbers are reused, lowest first. A ring timer that outlived its call could end a later
    // call with the same number.
    m_timers.cancelTimer(call.ringTimer);
    call.ringTimer = 0;
    call.state = CallState::Ended;
    // For a call that goes on at a phone, the observer hears of the end from hangup instead, when
    // the conversation is over.
    if (!call.elsewhere)
        reportEnd(call.number);
    for (Leg& leg : call.legs)
        clearLeg(call, leg, reason);
    // With no application in the call it disappears right here; otherwise it lingers as Ended
    // until the last leg has gone.
    finishIfDone(call.number);
}

// Erases the call once it has stopped ringing and its last leg is gone, and does nothing before
// that or for an unknown number. Call it after anything that may have removed a leg, and treat
// references to the call as invalid afterwards.
void LineBox::finishIfDone(int callNumber) {
    auto it = m_calls.find(callNumber);
    if (it == m_calls.end())
        return;
    Call& call = it->second;
    // A ringing call without legs stays: no application may be listening, but a phone can still
    // answer it or the caller give up.
    if (call.state == CallState::Ringing || !call.legs.empty())
        return;
    m_timers.cancelTimer(call.ringTimer);
    // Handed over here because the voice is complete by now and is erased with the call below. A
    // failure to keep it is traced and does not hold the call back.
    if (m_config.keepReceived && !call.rxVoice.empty()) {
        std::string text;
        if (m_config.keepReceived(callNumber, call.rxVoice, text))
            trace("* call " + std::to_string(callNumber) + " voice from the application: " + text);
        else
            trace("! call " + std::to_string(callNumber) + " voice from the application not kept: " + text);
    }
    trace("* call " + std::to_string(callNumber) + " gone");
    m_calls.erase(it);
    updateVoiceTimer();
}

int LineBox::freeCallNumber() const {
    // Numbers of conversations at a phone count as taken. hangup looks among those first, so a new
    // call under the same number would be mistaken for the old one.
    for (int n = 1; n <= kMaxCalls; ++n)
        if (!m_calls.contains(n) && !m_elsewhere.contains(n))
            return n;
    return 0;
}

bool LineBox::offerTo(const App& app, const Call& call) const {
    // Half a frame went out on this link, so a CONNECT_IND could not be read there and would never
    // be answered.
    if (app.stalled)
        return false;
    auto it = app.listens.find(call.controller);
    if (it == app.listens.end())
        return false;
    const std::uint32_t mask = it->second.cipMask;
    // Bit 0 of the mask takes any service, bit n the CIP value n. A mask of 0x00010002 has bits 1
    // and 16 set, so it takes a call with CIP 16 but not one with CIP 4. The test against 32 keeps
    // the shift within the mask's width.
    return (mask & 1u) != 0 || (call.offer.cip < 32 && (mask & (1u << call.offer.cip)) != 0);
}

// Adds a leg for the application and offers it the call. The vector may move its elements when it
// grows, so references to the call's other legs do not survive this.
void LineBox::sendConnectInd(Call& call, App& app) {
    const Service service = serviceFor(call.offer.cip);
    // The message below holds bare pointers to these structs, not copies. Each one therefore needs
    // a named variable that lives until sendIndication has returned.
    const Bytes called = makeStruct(std::string(1, '\x81') + call.offer.to);
    // A withheld number arrives as an empty struct: the network passes no digits to the called side.
    const Bytes calling = call.offer.withheld
                              ? makeStruct("")
                              : makeStruct(std::string(1, static_cast<char>(typeOctet(call.offer.fromType))) +
                                           std::string(1, '\x83') + call.offer.from);
    const Bytes bc = makeStruct(service.bc);
    const Bytes hlc = makeStruct(service.hlc);
    const auto asStruct = [](const Bytes& content) {
        return makeStruct(std::string(content.begin(), content.end()));
    };
    const Bytes calledSubaddress = asStruct(call.offer.calledSubaddress);
    const Bytes callingSubaddress = asStruct(call.offer.callingSubaddress);
    const Bytes userUser = asStruct(call.offer.userUserData);
    const Bytes facility = asStruct(call.offer.facilityData);
    const Bytes empty = makeStruct("");
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_CONNECT, CAPI_IND), 0, call.plci);
    ind.CIPValue = static_cast<_cword>(call.offer.cip);
    ind.CalledPartyNumber = const_cast<unsigned char*>(called.data());
    ind.CallingPartyNumber = const_cast<unsigned char*>(calling.data());
    ind.CalledPartySubaddress = const_cast<unsigned char*>(calledSubaddress.data());
    ind.CallingPartySubaddress = const_cast<unsigned char*>(callingSubaddress.data());
    ind.BC = const_cast<unsigned char*>(bc.data());
    ind.HLC = const_cast<unsigned char*>(hlc.data());
    // With neither of the two present, AdditionalInfo stays as initMessage left it.
    if (!call.offer.userUserData.empty() || !call.offer.facilityData.empty()) {
        // The additional info is then a struct of its parts, the others empty.
        ind.AdditionalInfo = CAPI_COMPOSE;
        ind.BChannelinformation = const_cast<unsigned char*>(empty.data());
        ind.Keypadfacility = const_cast<unsigned char*>(empty.data());
        ind.Useruserdata = const_cast<unsigned char*>(userUser.data());
        ind.Facilitydataarray = const_cast<unsigned char*>(facility.data());
        ind.SendingComplete = const_cast<unsigned char*>(empty.data());
    }
    Leg leg;
    leg.app = app.id;
    call.legs.push_back(std::move(leg));
    // Takes the leg stored in the call, not the local one, which has been moved from: the expected
    // CONNECT_RESP must be noted where the answer is looked up.
    sendIndication(app, call.legs.back(), ind, commandWord(CAPI_CONNECT, CAPI_RESP));
}

// Counts calls held by an application. Ringing calls have no `connectedApp` yet, and calls being
// cleared are Ended, so neither counts as connected.
unsigned LineBox::connectedCalls(unsigned controller) const {
    unsigned count = 0;
    for (const auto& [number, call] : m_calls)
        if (call.controller == controller && call.connectedApp != 0 && call.state == CallState::Connected)
            ++count;
    return count;
}

// ---------------------------------------------------------------- network side

std::string LineBox::checkRingSpec(const RingSpec& offer) {
    if (offer.to.empty() || offer.to.size() > 32 || !allDigits(offer.to))
        return "the called number (MSN) must be 1 to 32 digits";
    // The number of a withheld caller is not checked, since sendConnectInd does not pass it on.
    if (!offer.withheld && (offer.from.empty() || offer.from.size() > 32 || !allDigits(offer.from, "*#")))
        return "the calling number must be 1 to 32 digits (or use withheld)";
    if (offer.cip > 28)
        return "the CIP value must be 0 to 28";
    if (offer.fromType != "unknown" && offer.fromType != "international" && offer.fromType != "national" &&
        offer.fromType != "subscriber")
        return "the number type must be unknown, international, national or subscriber";
    // Zero is accepted and means no time limit: ring then starts no timer.
    if (offer.ringTime.count() < 0 || offer.ringTime > std::chrono::hours(24))
        return "the ringing time must be 0 to 86400 seconds";
    if (offer.calledSubaddress.size() + offer.callingSubaddress.size() + offer.userUserData.size() +
            offer.facilityData.size() >
        kMaxCallExtras)
        return "subaddresses, user-user data and facility data must be at most " +
               std::to_string(kMaxCallExtras) + " octets together";
    return {};
}

// Starts a call and offers it to each application that listens for its service. It succeeds even
// when none does: the call then rings on with no legs. `callNumber` stays 0 on failure.
std::string LineBox::ring(const RingSpec& offer, int& callNumber) {
    callNumber = 0;
    if (std::string error = checkRingSpec(offer); !error.empty())
        return error;
    const int number = freeCallNumber();
    if (number == 0)
        return "no free call number: " + std::to_string(kMaxCalls) + " calls are in progress";
    Call& call = m_calls[number];
    call.number = number;
    call.controller = 1;
    // Call 3 on controller 1 gets PLCI 0x0301 and NCCI 0x10301. findCall relies on this layout,
    // and its single octet for the number is why there can be at most 255 calls.
    call.plci = call.controller + static_cast<std::uint32_t>(number) * 256u;
    call.ncci = call.plci + 0x10000u;
    call.offer = offer;
    // The source reads the box's own recording through this pointer, so `m_config.voice` must not
    // be replaced while calls exist.
    call.voice = VoiceSource(&m_config.voice);
    trace("* call " + std::to_string(number) + " ringing PLCI=" + hexText(call.plci, 8) +
          " from=" + (offer.withheld ? std::string("withheld") : offer.from) + " to=" + offer.to +
          " CIP=" + std::to_string(offer.cip));
    // The observer hears of the call before any application does, so its callRinging precedes the
    // callConnected that an answer brings.
    if (m_observer)
        m_observer->callRinging(number, offer);
    if (offer.ringTime.count() > 0) {
        // Captures the number, not the call, and looks it up again when the time is over, as the
        // call may have been erased by then.
        call.ringTimer = m_timers.startTimer(offer.ringTime, [this, number]() {
            auto it = m_calls.find(number);
            if (it == m_calls.end())
                return;
            // The timer has fired, so its id must not be kept as if it were still running.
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
    // While the applications are still being told, the number is in both maps. The conversation
    // comes first here; the entry in `m_calls` finishes its clearing by itself.
    if (m_elsewhere.erase(number) != 0) {
        // The conversation on the phone ends; the applications were told when the phone answered.
        trace("* call " + std::to_string(number) +
              " hung up by the caller (answered by a phone on the line)");
        // Makes up for the report that endCall left out for this call.
        reportEnd(number);
        return {};
    }
    auto it = m_calls.find(number);
    if (it == m_calls.end())
        return "unknown call " + std::to_string(number);
    Call& call = it->second;
    // The end has been reported and the legs are being cleared; ending it again would report it
    // twice.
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
    // Without an observer nobody follows the conversation, so the call simply ends for the box and
    // its number becomes free once the legs are gone.
    if (m_observer) {
        // Both entries must be made before endCall: the flag holds back its callEnded, and the map
        // keeps the number taken even if the call is erased at once.
        call.elsewhere = true;
        m_elsewhere[number] = call.offer;
        m_observer->callConnected(number, true);
    }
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
    // A ringing or ended call has no leg to send to, and findLeg returns nullptr when the
    // application has already left the call.
    Leg* leg = call.state == CallState::Connected ? findLeg(call, call.connectedApp) : nullptr;
    if (!leg || leg->state != LegState::Connected)
        return "call " + std::to_string(number) + " is not connected to an application";
    App& app = m_apps.at(leg->app);
    const Bytes parameter = makeStruct(digits);
    _cmsg ind;
    initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_FACILITY, CAPI_IND), 0, call.plci);
    ind.FacilitySelector = 1; // DTMF
    ind.FacilityIndicationParameter = const_cast<unsigned char*>(parameter.data());
    // All digits travel in one FACILITY_IND, and the application owes one response for the lot.
    sendIndication(app, *leg, ind, commandWord(CAPI_FACILITY, CAPI_RESP));
    return {};
}

std::string LineBox::info(int number, std::uint16_t infoNumber, const Bytes& element) {
    auto it = m_calls.find(number);
    if (it == m_calls.end())
        return "unknown call " + std::to_string(number);
    if (element.empty() || element.size() > kMaxInfoElement)
        return "an info element must be 1 to " + std::to_string(kMaxInfoElement) + " octets";
    Call& call = it->second;
    const Bytes infoElement = makeStruct(std::string(element.begin(), element.end()));
    // Applications that are still being offered the call get the element too, not just a connected
    // one. It is no error when nobody qualifies: the result is then an empty text with nothing
    // sent.
    for (Leg& leg : call.legs) {
        if (leg.state == LegState::Clearing || leg.state == LegState::DisconnectSent)
            continue;
        App& app = m_apps.at(leg.app);
        const auto listen = app.listens.find(call.controller);
        if (listen == app.listens.end() || listen->second.infoMask == 0)
            continue;
        _cmsg ind;
        initMessage(ind, static_cast<std::uint16_t>(app.id), commandWord(CAPI_INFO, CAPI_IND), 0, call.plci);
        ind.InfoNumber = infoNumber;
        ind.InfoElement = const_cast<unsigned char*>(infoElement.data());
        sendIndication(app, leg, ind, commandWord(CAPI_INFO, CAPI_RESP));
    }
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
            line += (first ? "" : ",") + std::to_string(controller) + ":" + hexText(listen.cipMask, 8);
            first = false;
        }
        if (!app.dropAfter.empty())
            line += " drop-after=" + app.dropAfter;
        if (app.dropped)
            line += " cut-off";
        if (app.stalled)
            line += " stalled";
        lines.push_back(line);
    }
    // Indexed by the value of LegState, so the names must stay in the order of the enum.
    static const char* const legNames[] = {"offered",   "ignored",  "connecting",
                                           "connected", "clearing", "disconnecting"};
    for (const auto& [number, call] : m_calls) {
        const char* state = call.state == CallState::Ringing     ? "ringing"
                            : call.state == CallState::Connected ? "connected"
                                                                 : "ended";
        std::string line = "call " + std::to_string(number) + " state=" + state +
                           " PLCI=" + hexText(call.plci, 8) +
                           " from=" + (call.offer.withheld ? std::string("withheld") : call.offer.from) +
                           " to=" + call.offer.to + " CIP=" + std::to_string(call.offer.cip) + " apps=";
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
        line += " rx=" + std::to_string(call.rxOctets) + " rx-fnv=" + hexText(call.rxHash, 8) +
                " tx=" + std::to_string(call.txOctets);
        lines.push_back(line);
    }
    // A conversation whose applications are still being cleared was already listed above as an
    // ended call; it appears here once that entry is gone.
    for (const auto& [number, offer] : m_elsewhere)
        if (!m_calls.contains(number))
            lines.push_back("call " + std::to_string(number) + " state=elsewhere from=" +
                            (offer.withheld ? std::string("withheld") : offer.from) + " to=" + offer.to +
                            " CIP=" + std::to_string(offer.cip));
    return lines;
}

// ---------------------------------------------------------------- voice

void LineBox::updateVoiceTimer() {
    // One timer serves all calls. It runs while at least one leg is Active, so this has to be
    // called after each change that makes a leg Active or ends that state.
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
    // Must be cleared first: updateVoiceTimer below starts the next tick only when no timer is
    // noted, so a stale id would silence the voice for good.
    m_voiceTimer = 0;
    // The loops rely on AppLink::dropApp not releasing the application from inside the call, as a
    // release would change the legs while they are being walked.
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
        // Checked before each block, because the cut-off at the end of this loop can happen in the
        // middle of a tick.
        if (app.dropped || app.stalled)
            return; // the link is being cut (the release follows) or cannot carry another frame
        // With a window of 2 and blocks of 300, the first two go out and the remaining 424 octets
        // of this tick are not made up later. The problem is traced once and again only after
        // another block has got through.
        if (leg.dataOut.size() >= app.window) {
            if (!leg.windowFullReported)
                trace("! " + std::to_string(app.id) + " DATA_B3_IND window full (" +
                      std::to_string(app.window) + " blocks unanswered): the caller's voice is dropped");
            leg.windowFullReported = true;
            return;
        }
        const std::size_t size = std::min(blockSize, remaining);
        call.voice.fill(block, size);
        // The handle ties a DATA_B3_RESP to its block. It wraps from 65535 to 0, which cannot
        // clash within a window of a few blocks.
        const std::uint16_t handle = leg.nextDataHandle++;
        const std::uint16_t messageNumber = app.nextMessageNumber++;
        // Data blocks do not go through sendIndication, so the trace, the pending entry, its timer
        // and the cut-off after a named message are all done by hand here.
        Bytes bytes = encodeDataB3Ind(static_cast<std::uint16_t>(app.id), messageNumber, call.ncci, handle,
                                      block, size);
        trace("> " + std::to_string(app.id) + " DATA_B3_IND NCCI=" + hexText(call.ncci, 8) +
              " DataLength=" + std::to_string(size) + " DataHandle=" + std::to_string(handle));
        m_link.sendToApp(app.id, bytes);
        leg.dataOut.push_back(handle);
        leg.windowFullReported = false;
        Pending pending;
        pending.response = commandWord(CAPI_DATA_B3, CAPI_RESP);
        pending.address = call.ncci;
        pending.dataHandle = handle;
        const int appId = app.id;
        const std::string what = "DATA_B3_RESP to DATA_B3_IND NCCI=" + hexText(call.ncci, 8) +
                                 " DataHandle=" + std::to_string(handle);
        const auto timeout = m_config.responseTimeout;
        // The handler holds copies, not references to the leg, which may be gone by then. It just
        // traces: the block still counts as unanswered and keeps its place in the window.
        pending.timer = m_timers.startTimer(timeout, [this, appId, what, timeout]() {
            trace("! " + std::to_string(appId) + " missing " + what + " (no answer within " +
                  seconds(timeout) + ")");
        });
        leg.pending.push_back(pending);
        call.txOctets += size;
        remaining -= size;
        // Comes last so that the block is fully accounted for before the link is cut.
        if (app.dropAfter == "DATA_B3_IND")
            cutOff(app);
    }
}

} // namespace linesim
