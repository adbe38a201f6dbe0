#pragma once
// The desktop notification of a call, as plain text: what it says does not depend on how it is delivered.
#include "stage/datagram.h"

#include <QString>

namespace ringcast::client {

struct CallNotice {
    QString summary;
    // Plain text, lines separated by '\n'; never markup.
    QString body;
    // How long the notification stays: milliseconds, 0 until the user closes it, -1 as the desktop likes.
    int expireMs = -1;
};

// "Neuer Anruf!" with the caller's number, name (no line without one) and the MSN. The name's "\n" pairs
// become line breaks as in the popup; control characters become U+FFFD (a notification service may refuse
// them, D-Bus refuses NUL); a name of thousands of lines is cut, since a notification is a glance and the
// popup and the call list hold the rest.
CallNotice NoticeForCall(const stage::DatagramReading& call, int expireMs);

// Limits of the body built by NoticeForCall: number and MSN, the name's lines and characters.
inline constexpr qsizetype NoticeMaxFieldChars = 100;
inline constexpr qsizetype NoticeMaxNameLines = 8;
inline constexpr qsizetype NoticeMaxNameChars = 600;

} // namespace ringcast::client
