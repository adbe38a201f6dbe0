#pragma once
// Starting the client with the user's desktop session: a desktop entry in the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart/, else ~/.config/autostart/), which every freedesktop session reads at login.
// The entry itself is the switch, so it lives outside the settings file and a user who deletes it has
// switched it off.
#include "stage/files.h"

#include <string>
#include <string_view>

namespace ringcast::client {

// The entry's path; empty when neither $XDG_CONFIG_HOME nor $HOME is set.
std::string AutostartEntryPath();

// Whether the entry is there (a regular file, or a link to one).
bool AutostartEnabled();

// The entry's text that starts programFile (an absolute path); empty when the path cannot stand in a
// desktop entry (a control character, or not UTF-8).
std::string AutostartEntry(std::string_view programFile);

// Writes the entry for programFile, or removes it. Fails with a sentence for the user.
stage::FileResult SetAutostart(bool on, std::string_view programFile);

// The running program's file (/proc/self/exe).
std::string RunningProgramFile();

} // namespace ringcast::client
