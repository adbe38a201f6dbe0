#pragma once
// How the windows reach the settings file. Writes: the writes of one user action (saving the options, a
// window's position, the debug switch); every write is tried and, when any failed, the first failure is
// reported once through the general error report as the action ends, so that a settings file that cannot
// be written never fails silently. Reads: where the program must go on with the defaults when the file
// cannot be read (window creation, placement, start-up, loading the options).
#include "stage/settings.h"

#include <string>
#include <string_view>

namespace ringcast::ui {

class SettingsWrites {
public:
    // file: the settings file of the program (the default) or another INI file.
    explicit SettingsWrites(std::string file = stage::SettingsFilePath());
    SettingsWrites(const SettingsWrites&) = delete;
    SettingsWrites& operator=(const SettingsWrites&) = delete;
    ~SettingsWrites(); // reports the first failure, if any

    // Writes key=value into section; false when it failed.
    bool write(std::string_view section, std::string_view key, std::string_view value);
    bool failed() const { return !m_firstError.empty(); }

private:
    std::string m_file;
    std::string m_firstError;
};

// The value of key in section of the program's settings file, "" when it is missing or when the file
// exists but cannot be read. That failure goes to the general error report once for as long as the file
// stays unreadable: a start-up reads a dozen keys and the user needs to hear about the file once, not a
// dozen times. A read that succeeds again re-arms the report.
std::string ReadSettingOrDefault(std::string_view section, std::string_view key);

} // namespace ringcast::ui
