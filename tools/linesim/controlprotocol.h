#pragma once
#include "linesim/callmonitor.h"
#include "linesim/linebox.h"
#include "linesim/timers.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linesim {

// The line-based control protocol (see README.md): one command per line, answered by zero or more data
// lines and a last line that starts with "ok" or "error".
//
//   ring to=MSN [from=DIGITS] [cip=N] [from-type=T] [withheld] [ring-seconds=S]
//        [called-subaddress=HEX] [calling-subaddress=HEX] [user-user=HEX] [facility=HEX] -> ok call N
//   hangup N | answer-elsewhere N | dtmf N DIGITS                                   -> ok
//   info N NUMBER HEX                                  -> ok (INFO_IND with this info element)
//   status                                             -> "app ..." and "call ..." lines, then ok
//   burst count=C rate=R to=MSN [from-prefix=DIGITS] [ring-seconds=S]
//                                                      -> ok offered=C refused=0 (when the last call is
//                                                      offered)
//   refuse-register INFO | refuse-register off         -> ok (registrations refused with INFO / accepted)
//   drop-app N [after=MESSAGE]                         -> ok (application N cut off now / after MESSAGE)
//   send-raw N HEX                                     -> ok (one frame with these octets to application N)
//   half-frame N LENGTH [HEX]                          -> ok (a frame header announcing LENGTH octets, then
//                                                      only HEX; the link to N stalls)
//   silence-app N                                      -> ok (the box stops reading and writing N's link)
//   callmonitor-cut [rst]                              -> ok closed=C (every call-monitor client closed)
//   callmonitor-refuse SECONDS                         -> ok closed=C (clients closed, connects refused)
//   callmonitor-raw TEXT                               -> ok sent=C (TEXT, C escapes decoded, and a line
//                                                      feed to every call-monitor client)

// The words of one command line: the command, then the arguments as key=value (a bare word maps to "").
struct CommandLine {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
};
std::optional<CommandLine> splitCommandLine(const std::string& line, std::string& error);

// A CAPI error word as "0x1004" or decimal; empty unless 1..0xFFFF.
std::optional<std::uint16_t> parseInfo(const std::string& text);

// Octets written as hex digits, two per octet ("0A1b"); empty when the text is not that.
std::optional<std::vector<std::uint8_t>> parseHexOctets(const std::string& text);

// Seconds as a decimal number ("5", "0.25") to milliseconds; empty when not a number in [0, 86400].
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text);

class ControlProtocol {
public:
    using Reply = std::function<void(const std::string& line)>;

    ControlProtocol(LineBox& box, Timers& timers);
    ~ControlProtocol();
    ControlProtocol(const ControlProtocol&) = delete;
    ControlProtocol& operator=(const ControlProtocol&) = delete;

    // Runs one line. `reply` may be called later (burst), so it must stay callable; a reply to a client
    // that has gone is simply dropped by the caller's function.
    void execute(const std::string& line, const Reply& reply);
    // The call monitor the callmonitor-* commands act on; without one they are refused.
    void setCallMonitor(CallMonitor* monitor) { m_callMonitor = monitor; }

private:
    struct Burst {
        int count = 0;
        double rate = 1;
        std::string to;
        std::string fromPrefix;
        std::chrono::milliseconds ringTime{200};
        int offered = 0;
        int refused = 0;
        std::string lastError;
        std::chrono::steady_clock::time_point start;
        TimerId timer = 0;
        Reply reply;
    };
    void startBurst(const CommandLine& cmd, const Reply& reply);
    void runMisbehaviour(const CommandLine& cmd, const Reply& reply);
    void runCallMonitor(const CommandLine& cmd, const Reply& reply);
    void burstStep(Burst* burst);

    LineBox& m_box;
    Timers& m_timers;
    std::list<std::unique_ptr<Burst>> m_bursts;
    CallMonitor* m_callMonitor = nullptr;
};

} // namespace linesim
