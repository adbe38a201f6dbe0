#pragma once
// What the SIP monitor tells the program about a call, and the rules that turn the addresses of an INVITE
// into the numbers the rest of the program knows (the same texts as from the CAPI or the router).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sip {

struct IncomingCall {
    std::string caller;      // digits, a leading "+" kept; empty when withheld or not a number
    std::string msn;         // the called number: user part of To
    std::string displayName; // the caller's name as the telephone system sent it, plain text (UTF-8)
    std::string callId;
};

enum class Outcome { AnsweredElsewhere, Missed };

struct CallEnd {
    std::string callId;
    std::string caller;
    std::string msn;
    std::string displayName; // as the call's INVITE had it
    Outcome outcome = Outcome::Missed;
    std::chrono::milliseconds duration{0}; // how long it rang here
};

const char* OutcomeName(Outcome outcome); // "answered_elsewhere", "missed"

// The caller's number from the user part of a sip:/sips: URI or the number of a tel: URI (escapes already
// undone or not): parameters after ";" dropped, visual separators ("-", ".", "(", ")", blanks) removed, a
// leading "+" kept. "anonymous", "unknown", anything that is not a number, a number without digits or one
// longer than 32 characters gives the empty text (withheld).
std::string CallerNumber(std::string_view user);

// The called number from the user part of To: a number like CallerNumber's, otherwise the user part as it is
// (a group name such as "ringall"), without parameters.
std::string CalledNumber(std::string_view user);

// A display name as plain text: surrounding quotes and backslash escapes undone, control characters and
// invalid UTF-8 replaced, at most 80 characters.
std::string PlainDisplayName(std::string_view raw);

// Undoes %XX escapes; a broken escape stays as it is.
std::string Unescape(std::string_view text);

// True when a CANCEL's Reason header says the call was answered by another telephone
// ("SIP;cause=200;text=..."). Several values separated by commas are looked at one by one.
bool ReasonSaysAnsweredElsewhere(std::string_view reason);

} // namespace sip
