#pragma once
// The call monitor of a home router: a TCP stream of text lines, one per call event, for example
//   15.12.26 08:00:00;RING;0;0301234567;4711;SIP0;
// Everything here is pure text handling, so it can be tested and fuzzed without a socket.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace callmonitor {

enum class EventKind { Ring, Call, Connect, Disconnect };

struct CallEvent {
    EventKind kind;
    std::string time;         // "DD.MM.YY HH:MM:SS" as sent
    std::string connectionId; // the router's number for this call; later events of the call repeat it
    std::string caller;       // Ring: caller, empty when withheld
    std::string msn;          // Ring: called number; Call: own number
    std::string extension;    // Call, Connect
    std::string number;       // Call: dialled number; Connect: number
    std::string line;         // Ring, Call: SIP0, POTS, ISDN... as sent
    std::string duration;     // Disconnect: seconds
};

struct ParsedLine {
    std::optional<CallEvent> event;
    std::string ignoredBecause; // German, UTF-8; empty when event is set
};

// One line without its CR/LF. Fields after the known ones are ignored (newer firmware adds some); a line
// that is not a known event, lacks fields, has a malformed date, control characters or bytes that are not
// UTF-8 gives no event but a reason.
ParsedLine ParseLine(std::string_view line);

// The line quoted for a debug message: at most maxChars printable ASCII characters, every other byte shown
// as '?', "…" when cut. Always valid UTF-8, whatever the router sent.
std::string QuoteForLog(std::string_view line, std::size_t maxChars = 60);

// The calls that ring on one connection to the router. A router may send the RING of a call again while it
// still rings, with the same connection id; that is still one call, announced once. The id counts as new
// again after its DISCONNECT. A new connection starts with an empty memory (Reset): the ends of calls during
// an outage were never seen, and the router numbers its calls afresh after a reboot.
class RingingCalls {
public:
    // Ids remembered at most; beyond that the oldest is forgotten, so a stream of RINGs that never end cannot
    // grow the memory.
    static constexpr std::size_t MaxCalls = 64;

    // Whether the event is to be handed on: false only for a RING whose connection id already rang and has
    // not been disconnected since.
    bool Admit(const CallEvent& event);
    void Reset();

private:
    std::deque<std::string> m_ids; // oldest first
};

// How the incoming calls of one connection ended, told from their CONNECT and DISCONNECT lines: a RING's
// connection id that gets a CONNECT was answered (by one of the router's telephones, never by us); one that
// gets a DISCONNECT without a CONNECT before it was missed. Ids of outgoing calls (CALL) are never followed.
// Bounded like RingingCalls; a new connection starts afresh (Reset).
class CallOutcomes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MaxCalls = 64;

    struct Ended {
        bool answered = false; // false: missed
        std::string caller;
        std::string msn;
        std::chrono::milliseconds rang{0}; // from the RING to the CONNECT or DISCONNECT, on our clock
    };

    // The end of a ringing call when this event ends one; nothing otherwise.
    std::optional<Ended> Track(const CallEvent& event, Clock::time_point now);
    void Reset();

private:
    struct Ringing {
        std::string id, caller, msn;
        Clock::time_point since;
    };
    std::deque<Ringing> m_calls; // oldest first
};

// Joins bytes read from the socket into lines, dropping overlong ones.
class LineAssembler {
public:
    static constexpr std::size_t MaxLineLength = 4096;

    // onLine gets every complete line (CR LF / LF stripped); onOverlong is called once per dropped line.
    // A line longer than MaxLineLength is dropped whole, up to and including its LF, so what follows it is
    // never mistaken for the start of a line.
    void Feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
              const std::function<void()>& onOverlong);
    // Forgets a partial line (a new connection starts afresh).
    void Reset();

private:
    std::string m_pending;
    bool m_skipping = false; // inside an overlong line that was already reported
};

} // namespace callmonitor
