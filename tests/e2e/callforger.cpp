// The attacker of the end-to-end tests for signed calls: a host on the same network as the clients that
// knows how call datagrams are built (tokens with a valid time are easy to make) but not the key. It
// forges calls, records the real ones it can hear and sends them again. Run it only inside the tests'
// private network namespaces.
//
//   ringcast-callforger key
//       a fresh key, grouped for a person to read (as the server's key window shows it)
//   ringcast-callforger forge --to ADDRESS:PORT --count N --kind unsigned|random-signature|wrong-key|junk
//                             [--fading SECONDS] [--broadcast yes]
//       N calls with a token the receiver accepts: without a signature, with "S1" and 26 random base32
//       characters, or signed with a key of its own; or N datagrams of one octet that are no call at all.
//       With --fading an unsigned call's token runs out SECONDS after it was sent. With --broadcast the
//       address may be a broadcast address: the limited one, or a network's of the tests' own
//   ringcast-callforger capture --port PORT --count N --seconds S --out FILE
//       records up to N datagrams sent to PORT (one per line) within S seconds; "listening" on standard
//       output once it receives
//   ringcast-callforger replay --to ADDRESS:PORT --in FILE --times N
//       sends every recorded datagram N times
//   ringcast-callforger tamper --to ADDRESS:PORT --in FILE --count N
//       sends every recorded datagram N times with its signature kept but the caller and name changed
// Every sender prints "sent N" at the end. Fields of forged calls: MSN 4711, caller 0309999999, name
// "Mallory Falsch", so a test can tell whether one of them was ever shown.
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/clock.h"
#include "stage/datagram.h"
#include "stage/hostport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* ForgedMsn = "4711";
constexpr const char* ForgedCaller = "0309999999";
constexpr const char* ForgedType = "telephony";
constexpr const char* ForgedName = "Mallory Falsch";

// The receiver's queue holds about a thousand datagrams; a steady pace keeps a test's flood below that,
// so every forged datagram reaches the receiver's check and none is lost on the way.
constexpr int PaceBurst = 25;
constexpr auto PacePause = std::chrono::milliseconds(25);

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "ringcast-callforger: " << problem << "\n";
    std::exit(2);
}

class Socket {
public:
    Socket() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            throw std::runtime_error("no socket");
    }
    ~Socket() { ::close(m_fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

sockaddr_in parseAddress(const std::string& text, bool broadcast) {
    const stage::HostAndPort where = stage::SplitHostAndPort(text);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.port)));
    if (::inet_pton(AF_INET, where.host.c_str(), &address.sin_addr) != 1)
        usage("not an IPv4 address: " + text);
    // Only the tests' private networks: the attacker must never reach a real network by a typo.
    const std::uint32_t host = ntohl(address.sin_addr.s_addr);
    // The limited broadcast stays on the links of the namespace that sends it, like any other datagram.
    if (broadcast && host == INADDR_BROADCAST)
        return address;
    if ((host >> 24) != 10 && (host >> 24) != 127)
        usage("refusing to send outside 10.0.0.0/8 and loopback: " + text);
    return address;
}

// Sends every datagram, paced; returns how many went out.
int sendAll(const std::string& to, const std::vector<std::string>& datagrams, bool broadcast) {
    const sockaddr_in address = parseAddress(to, broadcast);
    Socket socket;
    int on = 1;
    if (broadcast && ::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        throw std::runtime_error("no broadcast permission");
    int sent = 0;
    for (const std::string& datagram : datagrams) {
        if (::sendto(socket.fd(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == static_cast<ssize_t>(datagram.size()))
            ++sent;
        if (sent % PaceBurst == 0)
            std::this_thread::sleep_for(PacePause);
    }
    return sent;
}

std::string randomSignatureText(std::mt19937& random, bool wellFormed) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::uniform_int_distribution<int> draw(0, 31);
    std::string text(signing::SignatureMark);
    for (int i = 0; i < 25; ++i)
        text += Alphabet[draw(random)];
    // 26 characters carry 130 bits for 128: with the last two bits clear the text decodes to a signature of
    // the right length, otherwise it is malformed. Both must be refused.
    const int last = draw(random);
    text += Alphabet[wellFormed ? last & ~3 : last | 1];
    return text;
}

std::vector<std::string> forged(const std::string& kind, int count, int fadingSeconds) {
    std::vector<std::string> datagrams;
    std::mt19937 random(std::random_device{}());
    const signing::Key ownKey = signing::GenerateKey();
    for (int i = 0; i < count; ++i) {
        if (kind == "unsigned" && fadingSeconds > 0) {
            // The token's time lies so far back that the receiver's tolerance ends fadingSeconds from now.
            const stage::LocalTime then = stage::Now() - std::chrono::milliseconds(stage::TokenToleranceMs) +
                                          std::chrono::seconds(fadingSeconds);
            datagrams.push_back(stage::AssembleDatagram(
                stage::TokenText(stage::RandomText(), then),
                stage::DatagramPayload(stage::Now(), ForgedMsn, ForgedCaller, ForgedType, ForgedName)));
        } else if (kind == "unsigned") {
            datagrams.push_back(stage::BuildDatagram(ForgedMsn, ForgedCaller, ForgedType, ForgedName));
        } else if (kind == "random-signature") {
            const stage::LocalTime now = stage::Now();
            datagrams.push_back(stage::AssembleDatagram(
                stage::TokenText(randomSignatureText(random, i % 2 == 0), now),
                stage::DatagramPayload(now, ForgedMsn, ForgedCaller, ForgedType, ForgedName)));
        } else if (kind == "junk") {
            datagrams.emplace_back("x");
        } else if (kind == "wrong-key") {
            datagrams.push_back(
                signing::BuildSignedDatagram(ForgedMsn, ForgedCaller, ForgedType, ForgedName, ownKey));
        } else {
            usage("unknown kind " + kind);
        }
    }
    return datagrams;
}

std::vector<std::string> recorded(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        usage("cannot read " + path);
    std::vector<std::string> datagrams;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            datagrams.push_back(line);
    if (datagrams.empty())
        usage("nothing recorded in " + path);
    return datagrams;
}

// The datagram with its token (and so its signature) and time kept, and the caller and name replaced.
std::string tampered(const std::string& datagram) {
    const std::string plain = stage::UnscrambleText(datagram);
    std::size_t cut = 0;
    // Behind "<token>;<timestamp>;<msn>;" comes the caller.
    for (int field = 0; field < 3; ++field) {
        cut = plain.find(';', cut);
        if (cut == std::string::npos)
            throw std::runtime_error("a recorded datagram without its fields");
        ++cut;
    }
    const std::size_t typeStart = plain.find(';', cut);
    const std::size_t typeEnd = plain.find(';', typeStart + 1);
    if (typeStart == std::string::npos || typeEnd == std::string::npos)
        throw std::runtime_error("a recorded datagram without its fields");
    return stage::ScrambleText(plain.substr(0, cut) + ForgedCaller +
                               plain.substr(typeStart, typeEnd + 1 - typeStart) + ForgedName);
}

int capture(int port, int count, int seconds, const std::string& out) {
    Socket socket;
    int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        usage("cannot listen on port " + std::to_string(port));
    std::cout << "listening" << std::endl;
    std::ofstream file(out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int got = 0;
    std::vector<char> buffer(65536);
    while (got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
            continue;
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            continue;
        file << std::string(buffer.data(), static_cast<std::size_t>(n)) << "\n" << std::flush;
        ++got;
    }
    std::cout << "captured " << got << std::endl;
    return got == count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage("usage: ringcast-callforger key|forge|capture|replay|tamper [--option value]...");
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    auto option = [&](const std::string& name) {
        auto it = options.find(name);
        if (it == options.end())
            usage(command + " needs " + name);
        return it->second;
    };
    auto number = [&](const std::string& name) { return std::stoi(option(name)); };

    try {
        if (command == "key") {
            std::cout << signing::GroupedKeyText(signing::GenerateKey()) << "\n";
            return 0;
        }
        if (command == "capture")
            return capture(number("--port"), number("--count"), number("--seconds"), option("--out"));

        std::vector<std::string> datagrams;
        if (command == "forge") {
            datagrams = forged(option("--kind"), number("--count"),
                               options.count("--fading") ? number("--fading") : 0);
        } else if (command == "replay" || command == "tamper") {
            const std::vector<std::string> originals = recorded(option("--in"));
            const int times = number(command == "replay" ? "--times" : "--count");
            for (int i = 0; i < times; ++i)
                for (const std::string& original : originals)
                    datagrams.push_back(command == "replay" ? original : tampered(original));
        } else {
            usage("unknown command " + command);
        }
        const int sent = sendAll(option("--to"), datagrams, options.count("--broadcast") != 0);
        std::cout << "sent " << sent << std::endl;
        return sent == static_cast<int>(datagrams.size()) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "ringcast-callforger: " << e.what() << "\n";
        return 1;
    }
}
