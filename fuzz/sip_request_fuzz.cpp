// Feeds arbitrary bytes, as one SIP request arriving at the extension, through the SIP stack's decoder and
// our handling of it: what kind of request it is, and for a new call the numbers and name it announces.
//
// Checked: a caller number is empty or a "+" followed by digits, "*" and "#" with at least one digit; the
// called number and the name hold no control characters and only valid UTF-8; the name has at most 80
// characters; only a new call carries a call. And once the call has entered the server's core, the datagram
// built from it reads back field by field as it went in: no request can move text into another field.
#include "server/callfields.h"
#include "sip/request.h"
#include "stage/datagram.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

void checkText(const std::string& text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        check(c >= 0x20 && c != 0x7f);
        std::size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        check(c < 0x80 || (c >= 0xc2 && c <= 0xf4));
        check(i + length <= text.size());
        for (std::size_t k = 1; k < length; ++k)
            check((static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80);
        i += length;
        ++characters;
    }
    check(characters <= 80);
}

void checkNumber(const std::string& number) {
    if (number.empty())
        return;
    bool digit = false;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '+') {
            check(i == 0);
            continue;
        }
        check((c >= '0' && c <= '9') || c == '*' || c == '#');
        digit = digit || (c >= '0' && c <= '9');
    }
    check(digit);
}

void checkFraming(const sip::IncomingCall& parsed) {
    using ringcast::server::FieldsOf;
    using ringcast::server::IncomingCall;
    const IncomingCall call =
        FieldsOf(IncomingCall{parsed.msn, parsed.caller, "telephony", "sip", parsed.displayName});
    for (const std::string* field : {&call.msn, &call.caller, &call.type})
        check(field->find(';') == std::string::npos);
    const stage::DatagramReading read =
        stage::ReadDatagram(stage::BuildDatagram(call.msn, call.caller, call.type, call.fallbackName));
    check(read.accepted);
    check(read.msn == call.msn && read.callerNumber == call.caller && read.callType == call.type &&
          read.name == call.fallbackName);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parsed = sip::ParseRequest(bytes);
    if (!parsed)
        return 0;
    check(parsed->call.has_value() == (parsed->kind == sip::RequestKind::NewCall));
    check(!parsed->answeredElsewhere || parsed->kind == sip::RequestKind::Cancel);
    if (parsed->call) {
        checkNumber(parsed->call->caller);
        checkText(parsed->call->displayName);
        checkText(parsed->call->msn);
        checkFraming(*parsed->call);
    }
    return 0;
}
