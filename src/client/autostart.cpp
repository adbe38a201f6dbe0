#include "client/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ringcast::client {
namespace {

namespace fs = std::filesystem;

// The same id as the application's own entry, so a session lists one Ringcast Client.
const char* const EntryName = "org.example.ringcast.Client.desktop";

// Whole UTF-8 sequences only, none of them a control character: a line end would start a key of its own.
bool fitsDesktopEntry(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        std::size_t follow = 0;
        if (c >= 0x80) {
            if (c >= 0xc2 && c <= 0xdf)
                follow = 1;
            else if ((c & 0xf0) == 0xe0)
                follow = 2;
            else if (c >= 0xf0 && c <= 0xf4)
                follow = 3;
            else
                return false;
        }
        if (text.size() - i <= follow)
            return false;
        for (std::size_t k = 1; k <= follow; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        i += follow + 1;
    }
    return true;
}

// The program as one quoted argument of Exec: inside the quotes ", `, $ and \ take a backslash, "%" is
// doubled (field codes), and then the value's own escaping doubles every backslash again.
std::string execArgument(std::string_view programFile) {
    std::string quoted = "\"";
    for (char c : programFile) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        else if (c == '\\')
            quoted += "\\\\\\";
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string AutostartEntryPath() {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = std::string(home) + "/.config";
    else
        return {};
    return config + "/autostart/" + EntryName;
}

bool AutostartEnabled() {
    const std::string path = AutostartEntryPath();
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

std::string AutostartEntry(std::string_view programFile) {
    if (programFile.empty() || programFile.front() != '/' || !fitsDesktopEntry(programFile))
        return {};
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ringcast Client\n"
           "Comment=Zeigt die vom Ringcast Server gemeldeten Anrufe an\n"
           "Exec=" +
           execArgument(programFile) +
           "\n"
           "Icon=ringcast-client\n"
           "Terminal=false\n";
}

stage::FileResult SetAutostart(bool on, std::string_view programFile) {
    const std::string path = AutostartEntryPath();
    if (path.empty())
        return stage::FileResult::Failure(
            "Der Autostart-Ordner ist unbekannt: weder XDG_CONFIG_HOME noch HOME ist gesetzt.");
    if (!on)
        return stage::RemoveFile(path);
    const std::string entry = AutostartEntry(programFile);
    if (entry.empty())
        return stage::FileResult::Failure(
            "Der Pfad dieses Programms lässt sich nicht in einen Autostart-Eintrag schreiben.");
    if (stage::FileResult made = stage::CreatePrivateFolders(fs::path(path).parent_path().string()); !made)
        return made;
    return stage::WriteFileAtomically(path, entry);
}

std::string RunningProgramFile() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

} // namespace ringcast::client
