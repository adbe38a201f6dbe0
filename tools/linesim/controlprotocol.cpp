/*
 * Turns one line of text into a call on the line box or the call monitor and passes the outcome
 * back through a reply function. execute splits the line into words, checks the arguments, acts,
 * and reports an empty failure string as ok and any other as an error. Nearly all commands finish
 * inside execute; a burst lives on in m_bursts, where burstStep offers the calls that are due and
 * rearms a timer until the last one, then sends the single final reply. The box, the timers and
 * the call monitor are borrowed and must outlive their use here.
 */
#include "linesim/controlprotocol.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace linesim {

namespace {

// Accepts plain digits only, so signs and blanks are refused. The limit of 9 digits keeps
// std::stoi from throwing, as 999999999 still fits a 32-bit int.
std::optional<int> parseInt(const std::string& text, int low, int high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

// Takes digits with at most one point, so "5." and ".5" pass but signs and exponents do not. The
// checks leave std::stod nothing it could throw on.
std::optional<double> parseNumber(const std::string& text) {
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".")
        return std::nullopt;
    return std::stod(text);
}

// Sets error only when it finds an unknown key. Callers rely on this: if error is still empty
// after a failed check, the positional arguments were at fault and they reply with their own text.
bool checkKeys(const CommandLine& cmd, const std::vector<std::string>& allowed, std::string& error) {
    for (const auto& [key, value] : cmd.named)
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            error = "unknown argument \"" + key + "\" for " + cmd.command;
            return false;
        }
    return true;
}

} // namespace

std::optional<CommandLine> splitCommandLine(const std::string& line, std::string& error) {
    std::istringstream in(line);
    CommandLine cmd;
    std::string word;
    if (!(in >> cmd.command)) {
        error = "empty command";
        return std::nullopt;
    }
    while (in >> word) {
        const auto eq = word.find('=');
        // Bare words are positional only until the first named argument; later ones become flags
        // with an empty value. "drop-app 3 after=CONNECT_IND" gives positional "3" and one named
        // entry. withheld is a flag wherever it stands, so "ring withheld to=5" works too.
        if (eq == std::string::npos && cmd.named.empty() && word != "withheld") {
            cmd.positional.push_back(word);
        } else if (eq == std::string::npos) {
            cmd.named[word] = "";
        } else if (eq == 0) {
            error = "argument without a name: \"" + word + "\"";
            return std::nullopt;
        } else {
            // Only the first equals sign splits, so "a=b=c" maps a to "b=c". A repeated key keeps
            // its last value.
            cmd.named[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return cmd;
}

std::optional<std::uint16_t> parseInfo(const std::string& text) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    // Five digits are enough for 65535 and keep std::stoul far from overflow; the range check
    // below then turns away values such as 65536 or 0x10000.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(digits, nullptr, hex ? 16 : 10);
    if (value == 0 || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// An empty text is valid and gives an empty vector, which differs from the empty optional returned
// for an odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> parseHexOctets(const std::string& text) {
    if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    std::vector<std::uint8_t> octets;
    octets.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        octets.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return octets;
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
    const auto value = parseNumber(text);
    if (!value || *value > 86400.0)
        return std::nullopt;
    // Rounds to the nearest millisecond: "0.25" gives 250, and "0.0004" gives 0.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(*value * 1000.0)));
}

ControlProtocol::ControlProtocol(LineBox& box, Timers& timers) : m_box(box), m_timers(timers) {}

// The timer callbacks hold this object and a raw pointer to their burst, so they must be cancelled
// before both are destroyed. Bursts cut short this way send no final reply.
ControlProtocol::~ControlProtocol() {
    for (const auto& burst : m_bursts)
        m_timers.cancelTimer(burst->timer);
}

void ControlProtocol::execute(const std::string& line, const Reply& reply) {
    std::string error;
    // The text of callmonitor-raw is everything after the command and one space, blanks included.
    static const std::string kRaw = "callmonitor-raw";
    // The name must end the line or be followed by a space, so a longer word that merely starts
    // with it goes through the normal parser. This test has to come before splitCommandLine, which
    // would collapse the blanks.
    if (line.rfind(kRaw, 0) == 0 && (line.size() == kRaw.size() || line[kRaw.size()] == ' ')) {
        if (!m_callMonitor) {
            reply("error no call monitor (serve was started without --callmonitor)");
            return;
        }
        // Exactly one space is skipped: with two spaces after the command, the second belongs to
        // the text. A bare command sends an empty text.
        const auto octets =
            unescapeOctets(line.size() > kRaw.size() ? line.substr(kRaw.size() + 1) : "", error);
        if (!octets) {
            reply("error " + error);
            return;
        }
        reply("ok sent=" + std::to_string(m_callMonitor->sendRaw(*octets)));
        return;
    }
    const auto cmd = splitCommandLine(line, error);
    if (!cmd) {
        reply("error " + error);
        return;
    }
    // Checks the argument count and reads the call number. It sends the error reply itself, so a
    // caller that gets an empty optional must do nothing more, or the command would be answered
    // twice.
    auto callArgument = [&](std::size_t expected) -> std::optional<int> {
        if (cmd->positional.size() != expected || !cmd->named.empty()) {
            reply("error usage: " + cmd->command + (expected == 1 ? " CALL" : " CALL DIGITS"));
            return std::nullopt;
        }
        const auto call = parseInt(cmd->positional[0], 1, 1000000);
        if (!call)
            reply("error bad call number \"" + cmd->positional[0] + "\"");
        return call;
    };
    // The box methods report success as an empty string; this turns their result into the one
    // closing reply.
    auto finish = [&reply](const std::string& failure, const std::string& success = "ok") {
        reply(failure.empty() ? success : "error " + failure);
    };

    if (cmd->command == "ring") {
        if (!cmd->positional.empty() ||
            !checkKeys(*cmd,
                       {"to", "from", "cip", "from-type", "withheld", "ring-seconds", "called-subaddress",
                        "calling-subaddress", "user-user", "facility"},
                       error)) {
            reply("error " + (error.empty() ? std::string("ring takes only key=value arguments") : error));
            return;
        }
        RingSpec offer;
        // Keeps a missing key apart from one with an empty value: "cip=" is refused as a bad
        // number, while no cip at all leaves the default of RingSpec.
        auto get = [&cmd](const char* key) {
            auto it = cmd->named.find(key);
            return it == cmd->named.end() ? std::optional<std::string>() : it->second;
        };
        offer.to = get("to").value_or("");
        offer.from = get("from").value_or("");
        // Only the presence of the key counts, so withheld=no withholds the number as well.
        offer.withheld = cmd->named.contains("withheld");
        if (auto v = get("from-type"))
            offer.fromType = *v;
        if (auto v = get("cip")) {
            const auto cip = parseInt(*v, 0, 65535);
            if (!cip) {
                reply("error bad CIP value \"" + *v + "\"");
                return;
            }
            offer.cip = static_cast<unsigned>(*cip);
        }
        if (auto v = get("ring-seconds")) {
            const auto ms = parseSeconds(*v);
            if (!ms) {
                reply("error bad ringing time \"" + *v + "\"");
                return;
            }
            offer.ringTime = *ms;
        }
        // Pairs each key with the field it fills, so the four hex arguments share one check. A bad
        // value returns before the box is asked to ring, so no call starts with half of its data.
        const std::pair<const char*, Bytes*> extras[] = {{"called-subaddress", &offer.calledSubaddress},
                                                         {"calling-subaddress", &offer.callingSubaddress},
                                                         {"user-user", &offer.userUserData},
                                                         {"facility", &offer.facilityData}};
        for (const auto& [key, target] : extras)
            if (auto v = get(key)) {
                const auto octets = parseHexOctets(*v);
                if (!octets) {
                    reply(std::string("error ") + key + " must be hex digits, two per octet: \"" + *v + "\"");
                    return;
                }
                *target = *octets;
            }
        int number = 0;
        const std::string failure = m_box.ring(offer, number);
        // The success text is built in any case but is used only when failure is empty, so a
        // refused call never shows its number.
        finish(failure, "ok call " + std::to_string(number));
    } else if (cmd->command == "hangup") {
        if (auto call = callArgument(1))
            finish(m_box.hangup(*call));
    } else if (cmd->command == "answer-elsewhere") {
        if (auto call = callArgument(1))
            finish(m_box.answerElsewhere(*call));
    } else if (cmd->command == "dtmf") {
        if (auto call = callArgument(2))
            finish(m_box.dtmf(*call, cmd->positional[1]));
    } else if (cmd->command == "info") {
        if (cmd->positional.size() != 3 || !cmd->named.empty()) {
            reply("error usage: info CALL NUMBER HEX");
            return;
        }
        // All three arguments are parsed first, and the chain below reports the first bad one in
        // the order they were typed, so there is one reply even if several are wrong.
        const auto call = parseInt(cmd->positional[0], 1, 1000000);
        const auto infoNumber = parseInfo(cmd->positional[1]);
        const auto element = parseHexOctets(cmd->positional[2]);
        if (!call)
            reply("error bad call number \"" + cmd->positional[0] + "\"");
        else if (!infoNumber)
            reply("error bad info number \"" + cmd->positional[1] + "\" (0x0001..0xFFFF)");
        else if (!element)
            reply("error octets must be hex digits, two per octet: \"" + cmd->positional[2] + "\"");
        else
            finish(m_box.info(*call, *infoNumber, *element));
    } else if (cmd->command == "status") {
        // Each status entry is a reply of its own; the closing ok tells the client that the list
        // is complete.
        for (const std::string& l : m_box.status())
            reply(l);
        if (m_callMonitor)
            reply("callmonitor port=" + std::to_string(m_callMonitor->port()) +
                  " clients=" + std::to_string(m_callMonitor->clientCount()) +
                  (m_callMonitor->refusing() ? " refusing" : ""));
        reply("ok");
    } else if (cmd->command == "burst") {
        startBurst(*cmd, reply);
    } else if (cmd->command == "refuse-register") {
        if (cmd->positional.size() != 1 || !cmd->named.empty()) {
            reply("error usage: refuse-register INFO|off");
            return;
        }
        // off is passed on as 0, a value parseInfo never returns, so no INFO argument can be
        // mistaken for it.
        if (cmd->positional[0] == "off") {
            m_box.refuseRegistrations(0);
            reply("ok");
            return;
        }
        const auto info = parseInfo(cmd->positional[0]);
        if (!info) {
            reply("error bad CAPI error \"" + cmd->positional[0] + "\" (0x0001..0xFFFF)");
            return;
        }
        m_box.refuseRegistrations(*info);
        reply("ok");
    } else if (cmd->command == "drop-app") {
        if (cmd->positional.size() != 1 || !checkKeys(*cmd, {"after"}, error)) {
            reply("error " + (error.empty() ? std::string("usage: drop-app APP [after=MESSAGE]") : error));
            return;
        }
        const auto app = parseInt(cmd->positional[0], 1, 1000000);
        if (!app) {
            reply("error bad application number \"" + cmd->positional[0] + "\"");
            return;
        }
        const auto after = cmd->named.find("after");
        // An empty name is what dropApp gets below when after is missing, so "after=" has to be
        // refused here or it would act as a plain drop-app.
        if (after != cmd->named.end() && after->second.empty()) {
            reply("error after= needs a message name such as CONNECT_IND");
            return;
        }
        finish(m_box.dropApp(*app, after == cmd->named.end() ? std::string() : after->second));
    } else if (cmd->command == "send-raw" || cmd->command == "half-frame" || cmd->command == "silence-app") {
        runMisbehaviour(*cmd, reply);
    } else if (cmd->command == "callmonitor-cut" || cmd->command == "callmonitor-refuse") {
        runCallMonitor(*cmd, reply);
    } else {
        reply("error unknown command \"" + cmd->command + "\"");
    }
}

// Handles send-raw, half-frame and silence-app, which share the application number as first
// argument. Only half-frame has an optional argument, so it alone may have one word more than it
// needs.
void ControlProtocol::runMisbehaviour(const CommandLine& cmd, const Reply& reply) {
    const std::size_t needed = cmd.command == "silence-app" ? 1 : 2;
    const std::size_t allowed = cmd.command == "half-frame" ? 3 : needed;
    const char* usage = cmd.command == "send-raw"     ? "usage: send-raw APP HEX"
                        : cmd.command == "half-frame" ? "usage: half-frame APP LENGTH [HEX]"
                                                      : "usage: silence-app APP";
    if (cmd.positional.size() < needed || cmd.positional.size() > allowed || !cmd.named.empty()) {
        reply(std::string("error ") + usage);
        return;
    }
    const auto app = parseInt(cmd.positional[0], 1, 1000000);
    if (!app) {
        reply("error bad application number \"" + cmd.positional[0] + "\"");
        return;
    }
    if (cmd.command == "silence-app") {
        const std::string failure = m_box.silenceApp(*app);
        reply(failure.empty() ? "ok" : "error " + failure);
        return;
    }
    // As one branch builds a new string, the expression yields a temporary, which the reference
    // keeps alive to the end of the function. A half-frame without HEX gives an empty text and so
    // no octets.
    const std::string& hexText = cmd.command == "send-raw"    ? cmd.positional[1]
                                 : cmd.positional.size() == 3 ? cmd.positional[2]
                                                              : std::string();
    const auto octets = parseHexOctets(hexText);
    if (!octets) {
        reply("error octets must be hex digits, two per octet: \"" + hexText + "\"");
        return;
    }
    std::string failure;
    if (cmd.command == "send-raw") {
        failure = m_box.sendRaw(*app, *octets);
    } else {
        // The announced length is not compared with the number of octets given, since a header
        // that promises more than follows is the point of half-frame.
        const auto announced = parseInt(cmd.positional[1], 0, 1000000);
        failure = announced ? m_box.sendHalfFrame(*app, static_cast<std::size_t>(*announced), *octets)
                            : "bad length \"" + cmd.positional[1] + "\"";
    }
    reply(failure.empty() ? "ok" : "error " + failure);
}

void ControlProtocol::runCallMonitor(const CommandLine& cmd, const Reply& reply) {
    const bool cut = cmd.command == "callmonitor-cut";
    // callmonitor-cut takes nothing or the single word rst, so the cut below needs to test only
    // whether an argument is there. callmonitor-refuse needs exactly one argument.
    const bool usable = cmd.named.empty() && (cut ? cmd.positional.size() <= 1 &&
                                                        (cmd.positional.empty() || cmd.positional[0] == "rst")
                                                  : cmd.positional.size() == 1);
    if (!usable) {
        reply(cut ? "error usage: callmonitor-cut [rst]" : "error usage: callmonitor-refuse SECONDS");
        return;
    }
    if (!m_callMonitor) {
        reply("error no call monitor (serve was started without --callmonitor)");
        return;
    }
    if (cut) {
        reply("ok closed=" + std::to_string(m_callMonitor->cut(!cmd.positional.empty())));
        return;
    }
    const auto period = parseSeconds(cmd.positional[0]);
    if (!period) {
        reply("error bad number of seconds \"" + cmd.positional[0] + "\" (0 to 86400)");
        return;
    }
    reply("ok closed=" + std::to_string(m_callMonitor->refuse(*period)));
}

// Checks everything before the burst is stored, so a bad argument gets one error and leaves
// nothing behind. On success no reply is sent here; burstStep sends it after the last call.
void ControlProtocol::startBurst(const CommandLine& cmd, const Reply& reply) {
    std::string error;
    if (!cmd.positional.empty() ||
        !checkKeys(cmd, {"count", "rate", "to", "from-prefix", "ring-seconds"}, error)) {
        reply("error " + (error.empty() ? std::string("burst takes only key=value arguments") : error));
        return;
    }
    auto burst = std::make_unique<Burst>();
    const auto count =
        cmd.named.contains("count") ? parseInt(cmd.named.at("count"), 1, 100000) : std::nullopt;
    // A missing rate and an unreadable one both become -1, which fails the lower limit in the next
    // check, so both get the same message.
    const double rate = cmd.named.contains("rate") ? parseNumber(cmd.named.at("rate")).value_or(-1.0) : -1.0;
    if (!count || rate < 0.01 || rate > 100000) {
        reply("error burst needs count=1..100000 and rate=0.01..100000 calls per second");
        return;
    }
    burst->count = *count;
    burst->rate = rate;
    burst->to = cmd.named.contains("to") ? cmd.named.at("to") : "";
    burst->fromPrefix = cmd.named.contains("from-prefix") ? cmd.named.at("from-prefix") : "0555";
    if (cmd.named.contains("ring-seconds")) {
        const auto ms = parseSeconds(cmd.named.at("ring-seconds"));
        if (!ms) {
            reply("error bad ringing time \"" + cmd.named.at("ring-seconds") + "\"");
            return;
        }
        burst->ringTime = *ms;
    }
    // Tries the shared settings once with a sample caller number, so a bad MSN or prefix is
    // reported at once instead of being refused for each call of the burst.
    RingSpec probe;
    probe.to = burst->to;
    probe.from = burst->fromPrefix + "1";
    probe.ringTime = burst->ringTime;
    if (std::string bad = LineBox::checkRingSpec(probe); !bad.empty()) {
        reply("error " + bad);
        return;
    }
    burst->reply = reply;
    burst->start = std::chrono::steady_clock::now();
    // The list owns the burst from here on, and the raw pointer stays valid because list elements
    // hold it by unique_ptr. burstStep may finish and delete the burst at once, as with count=1,
    // so raw must not be used after that call.
    Burst* raw = burst.get();
    m_bursts.push_back(std::move(burst));
    burstStep(raw);
}

// Offers all calls due by now, then either ends the burst or sets a timer for the next call. The
// burst is deleted in the first case, so nothing may touch it after that.
void ControlProtocol::burstStep(Burst* burst) {
    burst->timer = 0;
    // Calls are due at fixed times from the start, so a late timer catches up instead of slowing the rate.
    const auto elapsed = std::chrono::steady_clock::now() - burst->start;
    const double elapsedSeconds = std::chrono::duration<double>(elapsed).count();
    // The +1 makes the first call due at time zero. With count=10 and rate=2, 1.2 seconds after
    // the start gives floor(2.4) + 1 = 3 calls; the minimum stops it at count.
    const int due = std::min(burst->count, static_cast<int>(std::floor(elapsedSeconds * burst->rate)) + 1);
    // Pads the index to the digits of count so that the caller numbers are distinct and equally
    // long: with count=100 and prefix 0555, call 7 comes from 0555007.
    const int width = static_cast<int>(std::to_string(burst->count).size());
    while (burst->offered + burst->refused < due) {
        const int index = burst->offered + burst->refused + 1;
        std::string suffix = std::to_string(index);
        suffix.insert(0, static_cast<std::size_t>(std::max(0, width - static_cast<int>(suffix.size()))), '0');
        RingSpec offer;
        offer.to = burst->to;
        offer.from = burst->fromPrefix + suffix;
        offer.ringTime = burst->ringTime;
        int number = 0;
        const std::string failure = m_box.ring(offer, number);
        if (failure.empty()) {
            ++burst->offered;
        } else {
            // Refused calls count as progress too, so a box that refuses everything still lets the
            // burst end. Only the latest reason is kept for the final reply.
            ++burst->refused;
            burst->lastError = failure;
        }
    }
    if (burst->offered + burst->refused >= burst->count) {
        std::string line =
            "ok offered=" + std::to_string(burst->offered) + " refused=" + std::to_string(burst->refused);
        if (burst->refused > 0)
            line = "error offered=" + std::to_string(burst->offered) +
                   " refused=" + std::to_string(burst->refused) + ": " + burst->lastError;
        // The reply is copied out because remove_if destroys the burst that holds it; line is
        // complete by then for the same reason.
        const Reply reply = burst->reply;
        m_bursts.remove_if([burst](const std::unique_ptr<Burst>& b) { return b.get() == burst; });
        reply(line);
        return;
    }
    // Call number due + 1 falls at due / rate seconds from the start. With rate=2 and 3 calls due
    // at 1.2 seconds, that is 1.5, so the wait is 300 ms. If the timer fires a little early
    // through rounding, the next step offers nothing and simply waits again.
    const double nextAt = static_cast<double>(due) / burst->rate;
    const auto wait =
        std::chrono::milliseconds(std::max<long long>(0, std::llround((nextAt - elapsedSeconds) * 1000.0)));
    burst->timer = m_timers.startTimer(wait, [this, burst]() { burstStep(burst); });
}

} // namespace linesim
