#include "stage/settings.h"

#include "stage/text.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace stage {
namespace {

namespace fs = std::filesystem;

bool isHeader(std::string_view line) {
    return !line.empty() && line[0] == '[';
}

// The header's inner text: its first and last character dropped, whatever the last one is.
std::string headerName(std::string_view line) {
    return line.size() >= 2 ? std::string(line.substr(1, line.size() - 2)) : std::string();
}

struct ProgramPaths {
    std::mutex mutex;
    std::optional<std::string> basePath;
};

ProgramPaths& programPaths() {
    static ProgramPaths paths;
    return paths;
}

// A new user of an installed program starts from the settings the system provides for new users (the package
// puts them under /etc/xdg/ringcast/), looked up along $XDG_CONFIG_DIRS: the first folder that has the file
// decides. Only into a settings file that is not there yet, so nothing the user set is ever replaced; a file
// that cannot be read, or relative folders, which the XDG rules say to ignore, leave the program's own
// defaults.
void copyNewUserSettings(const std::string& settingsFile) {
    if (ReadFileContent(settingsFile).status != FileContent::Status::Missing)
        return;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    const std::string name = fs::path(settingsFile).filename().string();
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/')
            continue;
        const FileContent defaults = ReadFileContent(folder + "/ringcast/" + name);
        if (defaults.status == FileContent::Status::Missing)
            continue;
        if (defaults.status == FileContent::Status::Loaded) {
            // A copy that fails shows as the settings file that cannot be saved, as without a copy.
            [[maybe_unused]] const FileResult copied = WriteFileAtomically(settingsFile, defaults.content);
        }
        return;
    }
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
    const std::string basePath = BasePathFor(exe.string(), writable, configDir);
    // The folder keeps the journal, the phone book and the contacts, so one we make is the user's alone.
    // One that cannot be made shows as the first file that cannot be saved in it, named for the user.
    // A program in a folder of its own (a build folder, an unpacked copy) keeps the defaults it has without
    // a settings file; only an installed one starts a new user from the system's settings.
    if (!writable && CreatePrivateFolders(configDir))
        copyNewUserSettings(basePath + "ini");
    return basePath;
}

} // namespace

std::string ReadSetting(const std::string& filePath, std::string_view section, std::string_view key) {
    FileContent file = ReadFileContent(filePath);
    if (file.status == FileContent::Status::Missing)
        return {};
    if (file.status == FileContent::Status::Unreadable)
        throw FileIoError(file.error);

    std::string wanted = std::string(key) + "=";
    std::string current;
    for (std::string_view raw : SplitLines(file.content)) {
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

FileResult WriteSetting(const std::string& filePath, std::string_view sectionIn, std::string_view keyIn,
                        std::string_view valueIn) {
    const std::string section = TrimSpaces(sectionIn);
    const std::string key = TrimSpaces(keyIn);
    const std::string value = TrimSpaces(valueIn);
    const std::string keyLine = key + "=" + value;

    FileContent file = ReadFileContent(filePath);
    if (file.status == FileContent::Status::Unreadable)
        return FileResult::Failure(file.error);
    std::string out;
    if (file.status == FileContent::Status::Missing) {
        out = "[" + section + "]\r\n" + keyLine + "\r\n";
    } else {
        std::string current;
        bool written = false;
        bool headerCopied = false;
        for (std::string_view raw : SplitLines(file.content)) {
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
    return WriteFileAtomically(filePath, out);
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
