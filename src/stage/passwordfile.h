#pragma once
// A password in a file of its own (the MQTT broker's, a telephone system's, an address book's): one line,
// mode 0600, never in the settings file and never shown.
#include "stage/files.h"

#include <string>
#include <string_view>

namespace stage {

struct PasswordFile {
    enum class Status { Missing, Loaded, Bad };
    Status status = Status::Missing;
    std::string password; // Loaded: the password (without the line end)
    std::string error;    // Bad: why, as a sentence for the user (UTF-8); it never shows the password
};

// Reads the password file at path: one line (LF or CR LF at its end allowed). Missing when nothing is
// there. Bad when it cannot be read, is no regular file, is empty, holds more than one line or control
// characters, is longer than 65535 bytes (what MQTT allows), or when its group or others may read or write it
// (only 0600 and stricter are taken).
PasswordFile ReadPasswordFile(const std::string& path);

// Writes the password as one line (an empty one, or one with control characters, is refused), replacing the
// file as a whole; the file is 0600 afterwards, also when an older one allowed more, and the content is never
// readable by others while it is written.
stage::FileResult WritePasswordFile(const std::string& path, std::string_view password);

} // namespace stage
