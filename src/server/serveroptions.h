#pragma once
// The server's options as one value: read from the settings file (section [optionen]) and the MSN file at
// start-up and whenever the options window closes; the options window edits them, the main window and the
// announcer use them. Keys and files stay as they always were.
#include "server/msnfilter.h"

#include <functional>
#include <string>
#include <string_view>

namespace ringcast::server {

inline constexpr const char* OptionsSection = "optionen";

// Reads one setting; "" when it is not set. The programs pass ui::ReadSettingOrDefault, which reports a
// settings file that cannot be read.
using SettingReader = std::function<std::string(std::string_view section, std::string_view key)>;

struct ServerOptions {
    std::string hostUndPort = "0.0.0.0:2727"; // Windows-1252, "address:port" as the window shows it
    bool startMinimized = false;
    bool activateAtStart = false;
    MsnFilter msnFilter;
    bool msnFileRead = false; // the MSN file was there and could be read
};

// The MSN file is ProgramBasePath() + "msn".
std::string MsnFilePath();
ServerOptions LoadServerOptions(const SettingReader& setting);

} // namespace ringcast::server
