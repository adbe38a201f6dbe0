#pragma once
// What a link to a peer (router, broker, telephone system) reports to the program, on the main thread.
#include <string>

namespace stage {

enum class LinkState {
    Connected,     // the first connection after Start stands
    ConnectFailed, // the first connection after Start failed, and the link has ended (nothing is retried)
    Unreachable, // an attempt failed before a connection stood (no peer there, login refused, TLS failed...),
                 // or the peer refused us after a loss; attempts go on, backing off
    Lost,        // a standing connection was lost; attempts go on, backing off
    Back,        // a connection stands again after Unreachable or Lost
};

struct LinkStatus {
    LinkState kind;
    // German or the library's text (UTF-8): the reason for ConnectFailed, Unreachable and Lost; empty for
    // Connected and Back. Never a password.
    std::string reason;
};

} // namespace stage
