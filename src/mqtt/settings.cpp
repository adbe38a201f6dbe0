#include "mqtt/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace mqtt {
namespace {

std::string fileName(const std::string& path) {
    return "Die Passwortdatei \"" + path + "\"";
}

PasswordFile bad(std::string error) {
    PasswordFile file;
    file.status = PasswordFile::Status::Bad;
    file.error = std::move(error);
    return file;
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::optional<std::uint16_t> portFrom(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::uint16_t EffectivePort(const BrokerSettings& settings) {
    if (settings.port != 0)
        return settings.port;
    return settings.tls ? TlsPort : PlainPort;
}

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || isControl(c); }))
        return std::nullopt;
    BrokerAddress address;
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
            hasPort = true;
        }
        if (address.host.find(':') == std::string::npos)
            return std::nullopt; // brackets are for IPv6 addresses only
    } else {
        const std::size_t first = text.find(':');
        if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos) {
            address.host = std::string(text); // a bare IPv6 address: no room for a port
        } else if (first != std::string_view::npos) {
            address.host = std::string(text.substr(0, first));
            portText = text.substr(first + 1);
            hasPort = true;
        } else {
            address.host = std::string(text);
        }
    }
    if (address.host.empty() || address.host.find_first_of("[]") != std::string::npos)
        return std::nullopt;
    if (hasPort) {
        const std::optional<std::uint16_t> port = portFrom(portText);
        if (!port)
            return std::nullopt;
        address.port = *port;
    }
    return address;
}

std::string AddressText(const std::string& host, std::uint16_t port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

PasswordFile ReadPasswordFile(const std::string& path) {
    stage::FileContent read = stage::ReadPrivateFile(path, fileName(path));
    if (read.status == stage::FileContent::Status::Missing)
        return {};
    if (read.status != stage::FileContent::Status::Loaded)
        return bad(read.error);

    const std::string_view text = stage::WithoutLineEnd(read.content);
    PasswordFile file;
    if (text.empty())
        file = bad(fileName(path) + " ist leer.");
    else if (text.find_first_of("\r\n") != std::string_view::npos)
        file = bad(fileName(path) +
                   " enthält mehr als eine Zeile; das Passwort muss allein in einer Zeile stehen.");
    else if (std::any_of(text.begin(), text.end(), isControl))
        file = bad(fileName(path) + " enthält Steuerzeichen; sie sind in einem Passwort nicht erlaubt.");
    else if (text.size() > 65535)
        file = bad(fileName(path) + " ist zu lang: ein Passwort darf höchstens 65535 Bytes haben.");
    else {
        file.status = PasswordFile::Status::Loaded;
        file.password = std::string(text);
    }
    std::fill(read.content.begin(), read.content.end(), '\0');
    return file;
}

stage::FileResult WritePasswordFile(const std::string& path, std::string_view password) {
    // A file that would read back as something else (or as bad) is not written at all.
    if (password.empty() || std::any_of(password.begin(), password.end(), isControl))
        return stage::FileResult::Failure(fileName(path) +
                                          " wurde nicht gespeichert: das Passwort ist leer oder enthält "
                                          "Zeilenumbrüche oder Steuerzeichen.");
    std::string line = std::string(password) + "\n";
    stage::FileResult written = stage::WriteFileAtomically(path, line, stage::FileAccess::Private);
    std::fill(line.begin(), line.end(), '\0');
    return written;
}

} // namespace mqtt
