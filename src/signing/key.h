#pragma once
// The key that server and clients share, and the file that keeps it beside the program.
#include "stage/files.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace signing {

using Key = std::array<std::uint8_t, 32>;

// Characters of a key in base32 (256 bits, no padding).
inline constexpr std::size_t KeyTextLength = 52;

// 32 octets from the system's random source.
Key GenerateKey();

// The key in base32, in groups of four characters separated by blanks, for a person to read out or paste.
std::string GroupedKeyText(const Key& key);

// A key typed or pasted by a person: 52 base32 characters, blanks and "-" skipped, lower case allowed.
std::optional<Key> KeyFromText(std::string_view text);

struct KeyFile {
    enum class Status { Missing, Loaded, Bad };
    Status status = Status::Missing;
    Key key{};         // Loaded: the key
    std::string error; // Bad: why, as a sentence for the user (UTF-8); it never shows the key
};

// Reads the key file at path: one line of 52 base32 characters (blanks and "-" skipped, a line end
// allowed). Missing when nothing is there. Bad when it cannot be read, is no regular file, holds no valid
// key, or when its group or others may read or write it (only 0600 and stricter are taken: a key that
// others could read is no longer a secret).
KeyFile ReadKeyFile(const std::string& path);

// Writes the key to path as one line, replacing the file as a whole; the file is 0600 afterwards, also
// when an older one allowed more, and the content is never readable by others while it is written.
stage::FileResult WriteKeyFile(const std::string& path, const Key& key);

// Removes the key file; a missing file counts as removed.
stage::FileResult RemoveKeyFile(const std::string& path);

// Where each program keeps its key: beside its settings file (ProgramBasePath + "key"). The name is fixed,
// so an administrator can put the same key file on every computer with a script.
std::string KeyFilePath();

} // namespace signing
