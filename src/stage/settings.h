#pragma once
// The INI-style settings file beside the program, and the file paths beside the program.
#include <stdexcept>
#include <string>
#include <string_view>

namespace stage {

// Raised when a file that exists cannot be read, or when rewriting it fails half-way.
class FileIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of key in section, or "" when the file, section or key is missing.
std::string ReadSetting(const std::string& filePath, std::string_view section, std::string_view key);

// Rewrites the whole file with key=value in section (normalising it). False when the file cannot be
// created, read, or its temporary copy cannot be made; the original is then untouched.
bool WriteSetting(const std::string& filePath, std::string_view section, std::string_view key,
                  std::string_view value);

// Replaces path with content through "path-" and an atomic rename, so a reader sees the old or the new file.
void WriteFileAtomically(const std::string& path, std::string_view content);

// Base for files beside the program: folder + program name without its extension + "." (the dot stays).
std::string ProgramBasePath();
std::string SettingsFilePath();

// The rule behind ProgramBasePath, for a program file path: cut after the last "." of the file name, or
// append "." when the name has none; when the program's folder is not writable, the same name under
// configDir instead.
std::string BasePathFor(std::string_view programFile, bool folderWritable, std::string_view configDir);

// Decides the base path once from the running program (/proc/self/exe) and $XDG_CONFIG_HOME; called at
// start-up. Later calls keep the first decision.
void InitProgramPaths();
// Fixes the base path (tests, tools).
void SetProgramBasePath(std::string basePath);

// Window placement: the section of a window and the rule for a stored coordinate.
std::string WindowSection(std::string_view componentName);
// A stored coordinate moves the window only when it is a valid whole number other than 0.
int StoredOrCurrent(std::string_view stored, int current);

} // namespace stage
