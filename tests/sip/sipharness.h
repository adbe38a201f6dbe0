#pragma once
// Real telephone software for the SIP monitor's tests: Debian's kamailio as registrar and forking proxy, and
// SIPp as caller and as a second telephone, each started here with a configuration of our own on loopback
// (the test program runs in a network namespace of its own). Free ports are picked per test.
#include "support/loopback.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace siptest {

using namespace std::chrono_literals;

inline const char* ModulePath = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// A port on 127.0.0.1 that is free for both UDP and TCP right now, as kamailio and SIPp listen on both.
inline std::uint16_t FreePort() {
    const std::uint16_t port = testsupport::FreeLoopbackPort(testsupport::PortUse::TcpAndUdp);
    if (port == 0)
        ADD_FAILURE() << "no free port";
    return port;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Starts a program in a process group of its own, output to a file; the group is ended by the owner.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        FILE* out = std::fopen(outputFile.c_str(), "w");
        if (out) {
            ::dup2(fileno(out), 1);
            ::dup2(fileno(out), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0)
        ::setpgid(pid, pid);
    return pid;
}

// Waits for the child; its exit code, or -1 when it did not end in time (it is then killed).
inline int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct KamailioOptions {
    std::string password = "geheim";
    unsigned minExpires = 60;
    bool rejectBrief = false;  // 423 for a registration shorter than minExpires
    std::uint16_t tlsPort = 0; // with TLS: its port, and the certificate files below
    std::string certFile, keyFile;
    bool ipv6 = false;            // UDP on [::1] too, same port
    unsigned sharedMemoryMb = 32; // a flood of open calls needs more
};

// True when something on 127.0.0.1:port answers a SIP OPTIONS over UDP within the time.
inline bool UdpAnswersOptions(std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        const std::string here = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        const std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                                    " SIP/2.0\r\nVia: SIP/2.0/UDP " + here +
                                    ";branch=z9hG4bK-probe\r\nFrom: <sip:probe@" + here +
                                    ">;tag=probe\r\nTo: <sip:127.0.0.1>\r\nCall-ID: probe\r\n"
                                    "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, options.data(), options.size(), 0);
        pollfd p{fd, POLLIN, 0};
        char buffer[2048];
        answered =
            ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    ::close(fd);
    return answered;
}

// Kamailio as registrar (digest authentication, every contact of an extension rung in parallel) on
// 127.0.0.1, UDP and TCP on one port, optionally TLS on another.
class Kamailio {
public:
    Kamailio(const std::string& dir, KamailioOptions options = {})
        : m_dir(dir), m_options(std::move(options)), m_port(FreePort()) {
        WriteConfig();
    }
    ~Kamailio() { Stop(); }

    std::uint16_t Port() const { return m_port; }

    bool Start() {
        const std::string run = m_dir + "/kamailio-run";
        ::mkdir(run.c_str(), 0700);
        m_pid = Spawn({"kamailio", "-f", m_dir + "/kamailio.cfg", "-DD", "-E", "-Y", run, "-m",
                       std::to_string(m_options.sharedMemoryMb), "-M", "8", "-w", run},
                      m_dir + "/kamailio.log");
        // Up when it answers on UDP too (its UDP workers come up beside the TCP ones); a slow machine, or
        // one whose host name does not resolve, may take a while.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (testsupport::LoopbackAccepts(m_port) &&
                (m_options.tlsPort == 0 || testsupport::LoopbackAccepts(m_options.tlsPort)) &&
                UdpAnswersOptions(m_port, 200ms))
                return true;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                ADD_FAILURE() << "kamailio ended:\n" << ReadText(m_dir + "/kamailio.log");
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "kamailio did not come up:\n" << ReadText(m_dir + "/kamailio.log");
        return false;
    }
    void Stop() {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGCONT);
        ::kill(m_pid, SIGTERM);
        WaitChild(m_pid, 10s); // killed when it takes longer
        // Its worker processes share its group; none may outlive the test.
        ::kill(-m_pid, SIGKILL);
        m_pid = -1;
    }
    // Freezes every process of the registrar: connections stay open, nothing answers.
    void Pause() { ::kill(-m_pid, SIGSTOP); }
    void Resume() { ::kill(-m_pid, SIGCONT); }
    std::string Log() const { return ReadText(m_dir + "/kamailio.log"); }
    // How often the registrar has saved a contact of extension 100 since it started (an Expires of 0
    // counted apart: an unregistration).
    std::size_t Registrations(bool removals = false) const {
        const std::string log = Log(),
                          mark = removals ? "ringcast-test: unregistered " : "ringcast-test: registered ";
        std::size_t n = 0;
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++n;
        return n;
    }

private:
    void WriteConfig() {
        std::ostringstream c;
        c << "#!KAMAILIO\n"
          << "debug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n"
          << "listen=udp:127.0.0.1:" << m_port << "\n"
          << "listen=tcp:127.0.0.1:" << m_port << "\n";
        if (m_options.ipv6)
            c << "listen=udp:[::1]:" << m_port << "\n";
        if (m_options.tlsPort)
            c << "enable_tls=yes\nlisten=tls:127.0.0.1:" << m_options.tlsPort << "\n";
        c << "mpath=\"" << ModulePath << "\"\n";
        for (const char* m : {"kex", "corex", "tm", "tmx", "sl", "rr", "pv", "maxfwd", "usrloc", "registrar",
                              "textops", "siputils", "xlog", "auth", "nathelper"})
            c << "loadmodule \"" << m << ".so\"\n";
        if (m_options.tlsPort) {
            c << "loadmodule \"tls.so\"\n"
              << "modparam(\"tls\", \"config\", \"" << m_dir << "/tls.cfg\")\n";
            WriteFile(m_dir + "/tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                          "require_certificate = no\nprivate_key = " +
                                              m_options.keyFile + "\ncertificate = " + m_options.certFile +
                                              "\n\n[client:default]\nverify_certificate = no\n"
                                              "require_certificate = no\n");
        }
        c << "modparam(\"usrloc\", \"db_mode\", 0)\n"
          << "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
          << "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
          << "modparam(\"registrar\", \"min_expires\", " << m_options.minExpires << ")\n"
          << "modparam(\"registrar\", \"min_expires_mode\", " << (m_options.rejectBrief ? 1 : 0) << ")\n"
          << "modparam(\"registrar\", \"max_expires\", 3600)\n"
          << "modparam(\"tm\", \"fr_inv_timer\", 60000)\n"
          << "request_route {\n"
             "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
             "  if (has_totag()) {\n"
             "    if (loose_route() || uri != myself) { t_relay(); exit; }\n"
             "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
             "    sl_send_reply(\"404\", \"Not here\"); exit;\n"
             "  }\n"
             "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
             "  t_check_trans();\n"
             "  loose_route();\n"
             "  if (is_method(\"REGISTER\")) {\n"
             "    if (!pv_www_authenticate(\"$td\", \""
          << m_options.password
          << "\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
             "    fix_nated_register();\n"
             "    if (!save(\"location\")) { sl_reply_error(); exit; }\n"
             // Tells the tests when a registration has arrived, instead of their guessing a time.
             "    if ($hdr(Expires) == \"0\") xlog(\"L_NOTICE\", \"ringcast-test: unregistered $ct\\n\");\n"
             "    else xlog(\"L_NOTICE\", \"ringcast-test: registered $ct\\n\");\n"
             "    exit;\n"
             "  }\n"
             "  if (is_method(\"OPTIONS\")) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
             "  if (is_method(\"INVITE\")) {\n"
             "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
             "    t_relay(); exit;\n"
             "  }\n"
             "  sl_send_reply(\"405\", \"Method Not Allowed\");\n"
             "}\n";
        WriteFile(m_dir + "/kamailio.cfg", c.str());
    }

    std::string m_dir;
    KamailioOptions m_options;
    std::uint16_t m_port;
    pid_t m_pid = -1;
};

// One SIPp run: a scenario file of ours against a target, the exit code (0: every call went through the
// scenario exactly, no unexpected message) and its error log.
struct SippRun {
    std::string scenario;
    std::string target; // "127.0.0.1:port"
    std::string localIp = "127.0.0.1";
    std::uint16_t localPort = 0; // 0: free one
    std::string transport = "u1";
    unsigned calls = 1;
    unsigned rate = 10; // calls per second
    unsigned limit = 0; // 0: SIPp's default of open calls
    std::vector<std::pair<std::string, std::string>> keys;
    bool server = false;        // waits for calls instead of making them
    unsigned pauseMs = 300;     // the scenario's pauses without their own time
    bool traceMessages = false; // every message into <name>-messages.log, shown when the run fails
    std::vector<std::string> extraArgs;
};

inline std::vector<std::string> SippArgs(const SippRun& run, const std::string& dir,
                                         const std::string& name) {
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     run.scenario,
                                     "-i",
                                     run.localIp,
                                     "-p",
                                     std::to_string(run.localPort ? run.localPort : FreePort()),
                                     "-t",
                                     run.transport,
                                     "-m",
                                     std::to_string(run.calls),
                                     "-nostdin",
                                     "-trace_err",
                                     "-error_file",
                                     dir + "/" + name + "-errors.log",
                                     "-timeout",
                                     "120s",
                                     "-timeout_error",
                                     "-bind_local",
                                     "-d",
                                     std::to_string(run.pauseMs)};
    if (!run.server) {
        argv.insert(argv.begin() + 1, run.target);
        argv.insert(argv.end(), {"-r", std::to_string(run.rate)});
    }
    if (run.limit)
        argv.insert(argv.end(), {"-l", std::to_string(run.limit)});
    bool ruriParams = false;
    for (const auto& [key, value] : run.keys) {
        argv.insert(argv.end(), {"-key", key, value});
        ruriParams = ruriParams || key == "ruri_params";
    }
    if (!ruriParams) // SIPp refuses a scenario with a key it was not given
        argv.insert(argv.end(), {"-key", "ruri_params", ""});
    argv.insert(argv.end(), run.extraArgs.begin(), run.extraArgs.end());
    if (run.traceMessages)
        argv.insert(argv.end(), {"-trace_msg", "-message_file", dir + "/" + name + "-messages.log"});
    return argv;
}

class Sipp {
public:
    Sipp(const std::string& dir, std::string name, const SippRun& run) : m_dir(dir), m_name(std::move(name)) {
        m_pid = Spawn(SippArgs(run, dir, m_name), dir + "/" + m_name + ".out");
    }
    ~Sipp() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    int Wait(std::chrono::milliseconds timeout = 60s) {
        const int code = WaitChild(m_pid, timeout);
        m_pid = -1;
        return code;
    }
    std::string Errors() const {
        return ReadText(m_dir + "/" + m_name + "-errors.log") +
               ReadText(m_dir + "/" + m_name + "-messages.log");
    }

private:
    std::string m_dir, m_name;
    pid_t m_pid = -1;
};

} // namespace siptest
