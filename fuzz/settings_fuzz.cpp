// Writes a fuzzed settings file, sets a fuzzed key in a fuzzed section and reads the file back.
//
// Input: file content, section, key and value, separated by the first three 0x00 octets.
// Checked, by the file's own rules (lines end at CR, LF or CR LF; blanks at both ends of a line do not
// count; a line starting with "[" is a section header; the first "=" ends a key):
// - neither function throws on a file they can read and replace, and WriteSetting succeeds;
// - no temporary "<file>-" is left behind;
// - when section, key and value hold no CR or LF, and the trimmed key is not empty, has no "=" and does
//   not start with "[", reading the trimmed section and key gives the trimmed value, and every other key
//   of the old file still reads as before;
// - rewriting the normalised file with the same setting changes no octet.
#include "stage/settings.h"
#include "stage/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

const std::string& directory() {
    // tmpfs when there is one: every write ends in fsync.
    static const std::string dir = [] {
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/settings-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    // libFuzzer ends through exit() when its time or run count is up; the folder goes with it.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

void putFile(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0);
    check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    ::close(fd);
}

std::string getFile(const std::string& path) {
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

bool hasLineEnd(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The (section, key) pairs of the file's key lines, as the reader sees them.
std::vector<std::pair<std::string, std::string>> keysOf(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string line = stage::TrimSpaces(content.substr(start, end - start));
        if (!line.empty() && line[0] == '[') {
            section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
        } else if (std::size_t eq = line.find('='); eq != std::string::npos) {
            keys.emplace_back(section, line.substr(0, eq));
        }
        start = end + 1;
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        std::size_t cut = in.find('\0');
        parts[i] = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    }
    parts[3] = in;
    const std::string_view content = parts[0], section = parts[1], key = parts[2], value = parts[3];

    const std::string path = directory() + "/Ringcast.ini";
    putFile(path, content);

    const std::string trimmedSection = stage::TrimSpaces(section);
    const std::string trimmedKey = stage::TrimSpaces(key);
    const std::string trimmedValue = stage::TrimSpaces(value);
    const bool wellFormed = !hasLineEnd(section) && !hasLineEnd(key) && !hasLineEnd(value) &&
                            !trimmedKey.empty() && trimmedKey.find('=') == std::string::npos &&
                            trimmedKey[0] != '[';

    std::vector<std::pair<std::string, std::string>> others;
    std::vector<std::string> before;
    try {
        if (wellFormed) {
            for (auto& [s, k] : keysOf(content)) {
                if (s == trimmedSection && k == trimmedKey)
                    continue;
                before.push_back(stage::ReadSetting(path, s, k));
                others.emplace_back(std::move(s), std::move(k));
            }
        }
        (void)stage::ReadSetting(path, section, key);
        check(stage::WriteSetting(path, section, key, value).ok);
        check(::access((path + "-").c_str(), F_OK) != 0);
        if (wellFormed) {
            check(stage::ReadSetting(path, trimmedSection, trimmedKey) == trimmedValue);
            for (std::size_t i = 0; i < others.size(); ++i)
                check(stage::ReadSetting(path, others[i].first, others[i].second) == before[i]);
            check(stage::WriteSetting(path, section, key, value).ok);
            const std::string normalised = getFile(path);
            check(stage::WriteSetting(path, section, key, value).ok);
            check(getFile(path) == normalised);
        }
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}
