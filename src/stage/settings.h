#pragma once
// The INI-style settings file beside the program, and the file paths beside the program.
#include "stage/files.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace stage {

// Raised by ReadSetting when the settings file exists but cannot be read; what() is the sentence for the
// user (UTF-8).
class FileIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of key in section, or "" when the file, section or key is missing. Raises FileIoError when
// the file exists but cannot be read (or is not a regular file).
std::string ReadSetting(const std::string& filePath, std::string_view section, std::string_view key);

// Rewrites the whole file with key=value in section (normalising it). Fails (with the reason) when the
// file cannot be created or read, or when replacing it fails; the original is then untouched, so a file
// that could not be read is never replaced by one that lacks its settings.
FileResult WriteSetting(const std::string& filePath, std::string_view section, std::string_view key,
                        std::string_view value);

// Base for files beside the program: folder + program name without its extension + "." (the dot stays).
std::string ProgramBasePath();
std::string SettingsFilePath();

// The rule behind ProgramBasePath, for a program file path: cut after the last "." of the file name, or
// append "." when the name has none; when the program's folder is not writable, the same name under
// configDir instead.
std::string BasePathFor(std::string_view programFile, bool folderWritable, std::string_view configDir);

// Decides the base path once from the running program (/proc/self/exe) and $XDG_CONFIG_HOME; called at
// start-up. Later calls keep the first decision. A program whose folder is not writable (an installed one)
// gives a user without a settings file a copy of ringcast/<program>.ini from the first folder of
// $XDG_CONFIG_DIRS (default /etc/xdg) that has one.
void InitProgramPaths();
// Fixes the base path (tests, tools).
void SetProgramBasePath(std::string basePath);

// Window placement: the section of a window and the rule for a stored coordinate.
std::string WindowSection(std::string_view componentName);
// A stored coordinate moves the window only when it is a valid whole number other than 0.
int StoredOrCurrent(std::string_view stored, int current);

} // namespace stage
