#include "mqtt/settings.h"

#include "stage/hostport.h"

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

} // namespace

std::uint16_t EffectivePort(const BrokerSettings& settings) {
    if (settings.port != 0)
        return settings.port;
    return settings.tls ? TlsPort : PlainPort;
}

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text) {
    const std::optional<stage::NetworkAddress> parsed = stage::ParseNetworkAddress(text);
    // Brackets are for IPv6 addresses only.
    if (!parsed || (parsed->bracketed && parsed->host.find(':') == std::string::npos))
        return std::nullopt;
    BrokerAddress address;
    address.host = parsed->host;
    address.port = parsed->port.value_or(0);
    return address;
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
