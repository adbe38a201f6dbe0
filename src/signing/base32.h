#pragma once
// Base32 with the alphabet A-Z, 2-7 and no padding: keys written for a person to read out and type in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

std::string Base32(std::span<const std::uint8_t> bytes);

// The octets of a base32 text. Blanks (space, tab) and "-" are skipped and lower case is read as upper
// case, so a grouped or hand-typed text reads back; any other character, a length that no octet string
// has, or set bits after the last whole octet give nothing.
std::optional<std::vector<std::uint8_t>> FromBase32(std::string_view text);

} // namespace signing
