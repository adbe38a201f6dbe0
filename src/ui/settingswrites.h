#pragma once
// The settings writes of one user action (saving the options, a window's position, the debug switch).
// Every write is tried; when any failed, the first failure is reported once through the general error
// report as the action ends, so that a settings file that cannot be written never fails silently.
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

} // namespace ringcast::ui
