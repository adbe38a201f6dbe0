#pragma once
// Windows-1252 is the code page of every file and datagram the programs share (phone book, MSN file,
// datagrams, CAPI texts); everything else (widgets, JSON, vCards) speaks UTF-8. This is the one conversion.
#include <string>
#include <string_view>

namespace stage {

// Every byte becomes a character; the five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) become U+FFFD, so the result is always valid UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// Characters the code page cannot hold, and every byte of a broken UTF-8 sequence, become "?". When lossy
// is given it tells whether that happened.
std::string Utf8ToCp1252(std::string_view utf8, bool* lossy = nullptr);

} // namespace stage
