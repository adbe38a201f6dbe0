#pragma once
// What a connection to the broker reports to the program, on the main thread.
#include "stage/linkstatus.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace mqtt {

// A connection's state as the program sees it (stage::LinkState): Connected, then Unreachable for an attempt
// that failed before any connection stood (the broker refused the login, TLS failed, no broker there...)
// or a login refused after a loss, Lost, and Back; attempts go on, backing off, until Stop().
using stage::LinkState;
using stage::LinkStatus;

// Why calls were lost on their way through the broker.
enum class LossReason {
    TooMany,   // client: more call messages came at once than may wait for the main thread
    QueueFull, // server: pushed out of the full queue by newer calls while the broker could not take them
    TooOld,    // server: waited for the broker until no client would take the call any more
    Refused,   // server: the library would not send the message (too large for the broker...)
};

// Losses are counted, not told one by one: a burst is reported once, with its count, when no call of that
// kind has been lost for this long (so the last calls of a burst are told as well).
inline constexpr std::chrono::milliseconds LossQuietTime{1000};

// Called on the main thread through the program's poster, one at a time; never after Stop() returned. A
// status is reported once per change, never repeated while the state stays.
struct Handlers {
    std::function<void(const LinkStatus&)> onStatus;
    // German, UTF-8, without a prefix of its own: failed attempts with their reason and the wait before the
    // next one, details of what was dropped.
    std::function<void(const std::string&)> onDebug;
    // Calls lost on the way (count > 0), one report per burst and reason.
    std::function<void(std::size_t count, LossReason why)> onLost;
};

} // namespace mqtt
