#pragma once
// The one rule for what a call may carry into the server, whichever source it came from. The datagram joins
// its fields with ";" and only the last one, the name, may hold that separator; the numbers also go into log
// lines and the broker's messages. So every call and every end of one is brought into this form where it
// enters the announcer, and no source can move a text from one field of the datagram into another.
#include "server/announcer.h"

#include <string>
#include <string_view>

namespace ringcast::server {

// A telephone number as it is dialled: an optional leading "+", then digits, "*" and "#", with at least one
// digit and at most 32 characters. Anything else is not a number and reads as withheld (the empty text):
// keeping only its digits would show a number that nobody dialled.
std::string NumberField(std::string_view text);

// The called number: a number as above, or the name of a group of telephones that a telephone system rings
// ("ringall"): at most 80 characters, not only dial characters, no control characters and no ";". Anything
// else reads as empty.
std::string CalledField(std::string_view text);

// The call type: ";" and control characters become blanks.
std::string TypeField(std::string_view text);

// A name that the source knows: control characters become blanks, so it never starts a new line anywhere.
std::string NameField(std::string_view text);

IncomingCall FieldsOf(IncomingCall call);
CallEnd FieldsOf(CallEnd end);

} // namespace ringcast::server
