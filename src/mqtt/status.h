#pragma once
// What a connection to the broker reports to the program, on the main thread.
#include <functional>
#include <string>

namespace mqtt {

enum class StatusKind {
    Connected, // the first connection after Start stands
    Refused,   // an attempt failed before any connection stood (the broker refused the login, TLS failed, no
               // broker there...), or the broker refused the login after a loss; attempts go on, backing off
    Lost,      // a standing connection was lost; attempts go on, backing off
    Back,      // a connection stands again after Refused or Lost
};

struct Status {
    StatusKind kind;
    std::string
        reason; // German or the library's text (UTF-8); empty for Connected and Back; never a password
};

// Called on the main thread through the program's poster, one at a time; never after Stop() returned. A
// status is reported once per change, never repeated while the state stays.
struct Handlers {
    std::function<void(const Status&)> onStatus;
    // German, UTF-8, without a prefix of its own: failed attempts with their reason and the wait before the
    // next one, dropped messages.
    std::function<void(const std::string&)> onDebug;
};

} // namespace mqtt
