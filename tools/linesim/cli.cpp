#include "linesim/cli.h"

#include "linesim/controlprotocol.h"
#include "linesim/net.h"
#include "linesim/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace linesim {

namespace {

const char* const kUsage =
    "usage: ringcast-linesim serve [--capi 127.0.0.1:5031] [--control 127.0.0.1:5032] [--channels 2]\n"
    "                              [--controllers 1] [--caller-audio FILE.wav] [--response-timeout 4]\n"
    "                              [--refuse-register INFO] [--trace-times] [--record-dir DIR]\n"
    "                              [--callmonitor HOST:PORT]\n"
    "       ringcast-linesim ring --from DIGITS --to MSN [--cip 16]\n"
    "                             [--from-type unknown|international|national|subscriber] [--withheld]\n"
    "                             [--ring-seconds 5] [--called-subaddress HEX] [--calling-subaddress HEX]\n"
    "                             [--user-user HEX] [--facility HEX] [--control HOST:PORT]\n"
    "       ringcast-linesim hangup N [--control HOST:PORT]\n"
    "       ringcast-linesim answer-elsewhere N [--control HOST:PORT]\n"
    "       ringcast-linesim dtmf N DIGITS [--control HOST:PORT]\n"
    "       ringcast-linesim info N NUMBER HEX [--control HOST:PORT]\n"
    "       ringcast-linesim status [--control HOST:PORT]\n"
    "       ringcast-linesim burst --count C --rate R --to MSN [--from-prefix DIGITS] [--ring-seconds 0.2]\n"
    "                              [--control HOST:PORT]\n"
    "       ringcast-linesim refuse-register INFO|off [--control HOST:PORT]\n"
    "       ringcast-linesim drop-app N [--after MESSAGE] [--control HOST:PORT]\n"
    "       ringcast-linesim send-raw N HEX [--control HOST:PORT]\n"
    "       ringcast-linesim half-frame N LENGTH [HEX] [--control HOST:PORT]\n"
    "       ringcast-linesim silence-app N [--control HOST:PORT]\n"
    "       ringcast-linesim callmonitor-cut [--rst] [--control HOST:PORT]\n"
    "       ringcast-linesim callmonitor-refuse SECONDS [--control HOST:PORT]\n"
    "       ringcast-linesim callmonitor-raw TEXT [--control HOST:PORT]\n"
    "\n"
    "ring's HEX options fill the subaddresses and the additional info's user-user data and facility data\n"
    "array of the CONNECT_IND (contents, hex digits, two per octet). info sends the applications in call N\n"
    "an INFO_IND with info number NUMBER (0x001C or decimal) and the info element HEX.\n"
    "\n"
    "send-raw sends application N one frame holding the octets HEX (hex digits, two per octet) as they are,\n"
    "a CAPI message that may lie about its length or command. half-frame sends N a frame header that\n"
    "announces LENGTH octets followed by only the octets HEX (fewer), then the box sends nothing more to N\n"
    "and answers nothing from it, keeping the link open (drop-app N resets it). silence-app makes the box\n"
    "stop reading and writing N's link without closing it, and forget N, as a box that vanished would.\n"
    "\n"
    "--callmonitor makes the box report its calls as a home router's call monitor does (any IPv4 address;\n"
    "it only sends). callmonitor-cut closes every call-monitor connection (--rst: with a reset);\n"
    "callmonitor-refuse also stops listening for SECONDS; callmonitor-raw sends TEXT and a line feed to\n"
    "every client, with the escapes \\\\ \\n \\r \\t \\0 \\xHH decoded.\n";

int usage(const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "ringcast-linesim: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// "--name value", "--name=value" and the flags given in `flags`; only the options in `allowed` are accepted.
std::optional<Parsed> parseArguments(const std::vector<std::string>& args,
                                     const std::set<std::string>& allowed, const std::set<std::string>& flags,
                                     std::string& error) {
    Parsed parsed;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            parsed.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (!allowed.contains(name) && !flags.contains(name)) {
            error = "unknown option --" + name + " for " + args[0];
            return std::nullopt;
        }
        if (flags.contains(name)) {
            if (value) {
                error = "--" + name + " takes no value";
                return std::nullopt;
            }
            parsed.options[name] = "";
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = "--" + name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (value->find_first_of(" \t\r\n") != std::string::npos) {
            error = "--" + name + " must not contain white space";
            return std::nullopt;
        }
        parsed.options[name] = *value;
    }
    return parsed;
}

std::optional<unsigned> parseCount(const std::string& text, unsigned low, unsigned high) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

// Sends one control line and prints the reply. Data lines go to standard output as they come; the last
// line decides the exit code.
int talk(const std::map<std::string, std::string>& options, const std::string& line,
         std::chrono::milliseconds replyTimeout, const std::string& okPrefix) {
    Endpoint endpoint{"127.0.0.1", 5032};
    std::string error;
    if (options.contains("control") && !parseEndpoint(options.at("control"), false, endpoint, error))
        return usage(error);
    const int fd = connectTcp(endpoint, error);
    if (fd < 0) {
        std::fprintf(stderr, "ringcast-linesim: the line simulator is not reachable at %s (%s)\n",
                     endpoint.text().c_str(), error.c_str());
        return kExitUnreachable;
    }
    const std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "ringcast-linesim: the line simulator at %s closed the connection\n",
                     endpoint.text().c_str());
        ::close(fd);
        return kExitUnreachable;
    }
    const auto deadline = std::chrono::steady_clock::now() + replyTimeout;
    std::string buffer;
    for (;;) {
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const std::string reply = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
                ::close(fd);
                std::string rest = reply.size() > 3 ? reply.substr(3) : "";
                if (!okPrefix.empty() && rest.rfind(okPrefix, 0) == 0)
                    rest = rest.substr(okPrefix.size());
                if (!rest.empty())
                    std::printf("%s\n", rest.c_str());
                return kExitOk;
            }
            if (reply.rfind("error", 0) == 0) {
                ::close(fd);
                std::fprintf(stderr, "ringcast-linesim: %s\n",
                             reply.size() > 6 ? reply.c_str() + 6 : "error");
                return kExitRefused;
            }
            std::printf("%s\n", reply.c_str());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::close(fd);
            std::fprintf(stderr, "ringcast-linesim: no answer from the line simulator at %s\n",
                         endpoint.text().c_str());
            return kExitUnreachable;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            ::close(fd);
            std::fprintf(stderr, "ringcast-linesim: the line simulator at %s closed the connection\n",
                         endpoint.text().c_str());
            return kExitUnreachable;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

int serveCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parseArguments(args,
                                       {"capi", "control", "channels", "controllers", "caller-audio",
                                        "response-timeout", "refuse-register", "record-dir", "callmonitor"},
                                       {"trace-times"}, error);
    if (!parsed)
        return usage(error);
    if (!parsed->positional.empty())
        return usage("serve takes no positional arguments");
    ServeOptions options;
    const auto& o = parsed->options;
    if (o.contains("capi") && !parseEndpoint(o.at("capi"), true, options.capi, error))
        return usage("--capi: " + error);
    if (o.contains("control") && !parseEndpoint(o.at("control"), true, options.control, error))
        return usage("--control: " + error);
    if (o.contains("callmonitor")) {
        // The call monitor only ever sends what any router on a network tells anyone who asks, so it may
        // listen on any address (tests put it on a veth address inside a network namespace).
        Endpoint endpoint;
        if (!parseEndpoint(o.at("callmonitor"), true, endpoint, error, true))
            return usage("--callmonitor: " + error);
        options.callMonitor = endpoint;
    }
    if (o.contains("channels")) {
        const auto v = parseCount(o.at("channels"), 0, 30);
        if (!v)
            return usage("--channels must be 0 to 30");
        options.channels = *v;
    }
    if (o.contains("controllers")) {
        const auto v = parseCount(o.at("controllers"), 1, 127);
        if (!v)
            return usage("--controllers must be 1 to 127");
        options.controllers = *v;
    }
    if (o.contains("caller-audio"))
        options.callerAudio = o.at("caller-audio");
    if (o.contains("record-dir"))
        options.recordDir = o.at("record-dir");
    if (o.contains("response-timeout")) {
        const auto v = parseSeconds(o.at("response-timeout"));
        if (!v || v->count() == 0)
            return usage("--response-timeout must be a number of seconds above 0");
        options.responseTimeout = *v;
    }
    if (o.contains("refuse-register")) {
        const auto v = parseInfo(o.at("refuse-register"));
        if (!v)
            return usage("--refuse-register must be a CAPI error from 0x0001 to 0xFFFF");
        options.refuseRegistrations = *v;
    }
    options.traceTimes = o.contains("trace-times");
    return runServe(options);
}

int ringCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parseArguments(args,
                                       {"from", "to", "cip", "from-type", "ring-seconds", "called-subaddress",
                                        "calling-subaddress", "user-user", "facility", "control"},
                                       {"withheld"}, error);
    if (!parsed)
        return usage(error);
    const auto& o = parsed->options;
    if (!parsed->positional.empty())
        return usage("ring takes no positional arguments");
    if (!o.contains("to"))
        return usage("ring needs --to MSN");
    if (!o.contains("from") && !o.contains("withheld"))
        return usage("ring needs --from DIGITS (or --withheld)");
    std::string line = "ring to=" + o.at("to");
    for (const char* key : {"from", "cip", "from-type", "ring-seconds", "called-subaddress",
                            "calling-subaddress", "user-user", "facility"})
        if (o.contains(key))
            line += std::string(" ") + key + "=" + o.at(key);
    if (o.contains("withheld"))
        line += " withheld";
    return talk(o, line, std::chrono::seconds(10), "");
}

int callCommand(const std::vector<std::string>& args, std::size_t positionals) {
    std::string error;
    const auto parsed = parseArguments(args, {"control"}, {}, error);
    if (!parsed)
        return usage(error);
    if (parsed->positional.size() != positionals)
        return usage(args[0] + (positionals == 1   ? " needs a call number"
                                : positionals == 2 ? " needs a call number and digits"
                                                   : " needs a call number, an info number and hex octets"));
    std::string line = args[0];
    for (const std::string& p : parsed->positional) {
        if (p.empty() || p.find_first_of(" \t\r\n=") != std::string::npos)
            return usage("bad argument \"" + p + "\"");
        line += " " + p;
    }
    return talk(parsed->options, line, std::chrono::seconds(10), "");
}

int statusCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parseArguments(args, {"control"}, {}, error);
    if (!parsed)
        return usage(error);
    if (!parsed->positional.empty())
        return usage("status takes no positional arguments");
    return talk(parsed->options, "status", std::chrono::seconds(10), "");
}

int burstCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed =
        parseArguments(args, {"count", "rate", "to", "from-prefix", "ring-seconds", "control"}, {}, error);
    if (!parsed)
        return usage(error);
    const auto& o = parsed->options;
    if (!parsed->positional.empty() || !o.contains("count") || !o.contains("rate") || !o.contains("to"))
        return usage("burst needs --count C --rate R --to MSN");
    std::string line = "burst";
    for (const char* key : {"count", "rate", "to", "from-prefix", "ring-seconds"})
        if (o.contains(key))
            line += std::string(" ") + key + "=" + o.at(key);
    // The reply comes when the last call has been offered.
    double seconds = 0;
    try {
        seconds = std::stod(o.at("count")) / std::stod(o.at("rate"));
    } catch (const std::exception&) {
        return usage("--count and --rate must be numbers");
    }
    if (!(seconds >= 0) || seconds > 86400)
        return usage("--count / --rate gives too long a burst");
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000) + 30000);
    return talk(o, line, timeout, "");
}

int refuseRegisterCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parseArguments(args, {"control"}, {}, error);
    if (!parsed)
        return usage(error);
    if (parsed->positional.size() != 1)
        return usage("refuse-register needs a CAPI error (0x1004) or off");
    const std::string& value = parsed->positional[0];
    if (value != "off" && !parseInfo(value))
        return usage("refuse-register needs a CAPI error from 0x0001 to 0xFFFF, or off");
    return talk(parsed->options, "refuse-register " + value, std::chrono::seconds(10), "");
}

int dropAppCommand(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parseArguments(args, {"after", "control"}, {}, error);
    if (!parsed)
        return usage(error);
    if (parsed->positional.size() != 1 || parsed->positional[0].empty() ||
        parsed->positional[0].find_first_of("=") != std::string::npos)
        return usage("drop-app needs an application number");
    std::string line = "drop-app " + parsed->positional[0];
    if (parsed->options.contains("after")) {
        if (parsed->options.at("after").empty())
            return usage("--after needs a message name such as CONNECT_IND");
        line += " after=" + parsed->options.at("after");
    }
    return talk(parsed->options, line, std::chrono::seconds(10), "");
}

// send-raw N HEX, half-frame N LENGTH [HEX], silence-app N: words passed on as they are; the box checks them.
int misbehaviourCommand(const std::vector<std::string>& args, std::size_t least, std::size_t most) {
    std::string error;
    const auto parsed = parseArguments(args, {"control"}, {}, error);
    if (!parsed)
        return usage(error);
    const auto& words = parsed->positional;
    if (words.size() < least || words.size() > most)
        return usage(args[0] + (args[0] == "send-raw"     ? " needs an application number and hex octets"
                                : args[0] == "half-frame" ? " needs an application number and a length"
                                                          : " needs an application number"));
    std::string line = args[0];
    for (const std::string& w : words) {
        if (w.empty() || w.find_first_of(" \t\r\n=") != std::string::npos)
            return usage("bad argument \"" + w + "\"");
        line += " " + w;
    }
    return talk(parsed->options, line, std::chrono::seconds(10), "");
}

int callMonitorCommand(const std::vector<std::string>& args) {
    std::string error;
    const bool cut = args[0] == "callmonitor-cut";
    const auto parsed = parseArguments(args, {"control"},
                                       cut ? std::set<std::string>{"rst"} : std::set<std::string>{}, error);
    if (!parsed)
        return usage(error);
    const auto& words = parsed->positional;
    if (cut) {
        if (!words.empty())
            return usage("callmonitor-cut takes no positional arguments");
        return talk(parsed->options,
                    parsed->options.contains("rst") ? "callmonitor-cut rst" : "callmonitor-cut",
                    std::chrono::seconds(10), "");
    }
    if (args[0] == "callmonitor-refuse") {
        if (words.size() != 1 || !parseSeconds(words[0]))
            return usage("callmonitor-refuse needs a number of seconds (0 to 86400)");
        return talk(parsed->options, "callmonitor-refuse " + words[0], std::chrono::seconds(10), "");
    }
    if (words.size() != 1)
        return usage("callmonitor-raw needs one TEXT argument (quote it when it has blanks)");
    // The control line ends at a line feed, so bytes like it travel as escapes the box decodes.
    if (words[0].find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return usage("callmonitor-raw: write line feeds, carriage returns and NULs as \\n \\r \\0");
    if (!unescapeOctets(words[0], error))
        return usage("callmonitor-raw: " + error);
    return talk(parsed->options, "callmonitor-raw " + words[0], std::chrono::seconds(10), "");
}

} // namespace

int runCli(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? kExitUsage : kExitOk;
    }
    const std::string& command = args[0];
    if (command == "serve")
        return serveCommand(args);
    if (command == "ring")
        return ringCommand(args);
    if (command == "hangup" || command == "answer-elsewhere")
        return callCommand(args, 1);
    if (command == "dtmf")
        return callCommand(args, 2);
    if (command == "info")
        return callCommand(args, 3);
    if (command == "status")
        return statusCommand(args);
    if (command == "burst")
        return burstCommand(args);
    if (command == "refuse-register")
        return refuseRegisterCommand(args);
    if (command == "drop-app")
        return dropAppCommand(args);
    if (command == "send-raw")
        return misbehaviourCommand(args, 2, 2);
    if (command == "half-frame")
        return misbehaviourCommand(args, 2, 3);
    if (command == "silence-app")
        return misbehaviourCommand(args, 1, 1);
    if (command == "callmonitor-cut" || command == "callmonitor-refuse" || command == "callmonitor-raw")
        return callMonitorCommand(args);
    return usage("unknown command \"" + command + "\"");
}

} // namespace linesim
