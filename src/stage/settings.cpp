#include "stage/settings.h"

#include "stage/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace stage {
namespace {

namespace fs = std::filesystem;

std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Reads the whole file; nullopt when it cannot be opened. A read error after opening raises.
std::optional<std::string> readFileBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::string message = errnoText("cannot read", path);
            ::close(fd);
            throw FileIoError(message);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Splits a text file into lines; CR LF, LF and a lone CR each end a line, as text files from either
// platform are read.
std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(content.substr(start, i - start));
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < content.size())
        lines.push_back(content.substr(start));
    return lines;
}

bool isHeader(std::string_view line) {
    return !line.empty() && line[0] == '[';
}

// The header's inner text: its first and last character dropped, whatever the last one is.
std::string headerName(std::string_view line) {
    return line.size() >= 2 ? std::string(line.substr(1, line.size() - 2)) : std::string();
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Opens "path-" for writing; -1 when it cannot be created.
int createTemporary(const std::string& path) {
    return ::open((path + "-").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Writes the content into the open temporary file, makes it durable and renames it over path.
void finishTemporary(int fd, const std::string& path, std::string_view content) {
    std::string temporary = path + "-";
    if (!writeAll(fd, content) || ::fsync(fd) != 0) {
        std::string message = errnoText("cannot write", temporary);
        ::close(fd);
        throw FileIoError(message);
    }
    if (::close(fd) != 0)
        throw FileIoError(errnoText("cannot close", temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw FileIoError(errnoText("cannot replace", path));
}

struct ProgramPaths {
    std::mutex mutex;
    std::optional<std::string> basePath;
};

ProgramPaths& programPaths() {
    static ProgramPaths paths;
    return paths;
}

std::string decideBasePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        exe = "Ringcast";
    std::string folder = exe.parent_path().string();
    bool writable = !folder.empty() && ::access(folder.c_str(), W_OK) == 0;

    std::string configDir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        configDir = std::string(xdg) + "/ringcast";
    else if (const char* home = std::getenv("HOME"); home && *home)
        configDir = std::string(home) + "/.config/ringcast";
    else
        configDir = folder;
    if (!writable)
        fs::create_directories(configDir, ec);
    return BasePathFor(exe.string(), writable, configDir);
}

} // namespace

std::string ReadSetting(const std::string& filePath, std::string_view section, std::string_view key) {
    std::error_code ec;
    if (!fs::exists(filePath, ec))
        return {};
    std::optional<std::string> content = readFileBytes(filePath);
    if (!content)
        throw FileIoError(errnoText("cannot open", filePath));

    std::string wanted = std::string(key) + "=";
    std::string current;
    for (std::string_view raw : splitLines(*content)) {
        std::string line = TrimSpaces(raw);
        if (isHeader(line)) {
            current = headerName(line);
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (current == section && std::string_view(line).substr(0, eq + 1) == wanted)
            return line.substr(eq + 1);
    }
    return {};
}

bool WriteSetting(const std::string& filePath, std::string_view sectionIn, std::string_view keyIn,
                  std::string_view valueIn) {
    const std::string section = TrimSpaces(sectionIn);
    const std::string key = TrimSpaces(keyIn);
    const std::string value = TrimSpaces(valueIn);
    const std::string keyLine = key + "=" + value;

    std::error_code ec;
    std::string out;
    if (!fs::exists(filePath, ec)) {
        out = "[" + section + "]\r\n" + keyLine + "\r\n";
    } else {
        std::optional<std::string> content = readFileBytes(filePath);
        if (!content)
            return false;
        std::string current;
        bool written = false;
        bool headerCopied = false;
        for (std::string_view raw : splitLines(*content)) {
            std::string line = TrimSpaces(raw);
            if (line.empty())
                continue;
            if (isHeader(line)) {
                if (current == section && !written) {
                    out += keyLine + "\r\n";
                    written = true;
                }
                current = headerName(line);
                if (headerCopied)
                    out += "\r\n";
                out += line + "\r\n";
                headerCopied = true;
                continue;
            }
            std::size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0 && current == section && line.compare(0, eq, key) == 0 &&
                eq == key.size()) {
                out += keyLine + "\r\n";
                written = true;
                continue;
            }
            out += line + "\r\n";
        }
        if (!written) {
            if (current != section)
                out += "[" + section + "]\r\n";
            out += keyLine + "\r\n";
        }
    }

    int fd = createTemporary(filePath);
    if (fd < 0)
        return false;
    finishTemporary(fd, filePath, out);
    return true;
}

void WriteFileAtomically(const std::string& path, std::string_view content) {
    int fd = createTemporary(path);
    if (fd < 0)
        throw FileIoError(errnoText("cannot create", path + "-"));
    finishTemporary(fd, path, content);
}

std::string BasePathFor(std::string_view programFile, bool folderWritable, std::string_view configDir) {
    fs::path program{std::string(programFile)};
    std::string name = program.filename().string();
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
    fs::path folder = folderWritable ? program.parent_path() : fs::path(std::string(configDir));
    return folder.empty() ? stem : (folder / stem).string();
}

void InitProgramPaths() {
    ProgramPaths& paths = programPaths();
    std::lock_guard lock(paths.mutex);
    if (!paths.basePath)
        paths.basePath = decideBasePath();
}

void SetProgramBasePath(std::string basePath) {
    ProgramPaths& paths = programPaths();
    std::lock_guard lock(paths.mutex);
    paths.basePath = std::move(basePath);
}

std::string ProgramBasePath() {
    InitProgramPaths();
    ProgramPaths& paths = programPaths();
    std::lock_guard lock(paths.mutex);
    return *paths.basePath;
}

std::string SettingsFilePath() {
    return ProgramBasePath() + "ini";
}

std::string WindowSection(std::string_view componentName) {
    return "Window->" + std::string(componentName);
}

int StoredOrCurrent(std::string_view stored, int current) {
    IntParse parsed = TextToInt(stored);
    return parsed.valid && parsed.value != 0 ? parsed.value : current;
}

} // namespace stage
