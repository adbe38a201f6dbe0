#pragma once
// What the monitor does with each SIP request it receives, decided from the message the stack decoded. Kept
// apart from the monitor's thread so tests and the fuzzer reach it with any bytes.
#include "sip/call.h"

#include <optional>
#include <string>
#include <string_view>

namespace re {
struct sip_msg;
}

namespace sip {

enum class RequestKind {
    NewCall,      // INVITE without To-tag: 100 Trying and nothing else while it rings
    Cancel,       // ends a ringing INVITE of ours (matched by its branch); 481 when there is none
    OutOfDialog,  // a request inside a dialog we do not have (To-tag set, BYE...): 481
    Ack,          // nothing to answer
    Options,      // 200 OK
    NotAllowed,   // a SIP method we do not take here: 405
    NotSupported, // a method we do not know: 501
};

RequestKind Classify(const re::sip_msg& msg);

// The call an INVITE announces: caller from P-Asserted-Identity when present (the first address that is a
// sip:, sips: or tel: URI), else from From; withheld when a Privacy header asks to hide the identity.
IncomingCall CallFromInvite(const re::sip_msg& msg);

// The Reason header(s) of a request, joined with commas; empty when there is none.
std::string ReasonOf(const re::sip_msg& msg);

// What the monitor would do with these bytes as one request: its kind and, for a new call, the call. Nothing
// when the stack cannot decode them as a request. For tests and the fuzzer.
struct ParsedRequest {
    RequestKind kind;
    std::optional<IncomingCall> call;
    bool answeredElsewhere = false; // a CANCEL whose Reason says so
};
std::optional<ParsedRequest> ParseRequest(std::string_view bytes);

} // namespace sip
