#pragma once
// Fixed texts of the CAPI layer: message names by command word, info/reason texts, CIP value texts, and the
// message buffer size asked for at registration. Pure functions, callable from any thread. Texts are
// single-byte strings.
#include <cstdint>
#include <string>
#include <vector>

namespace capi {

// A 64-bit libcapi20 carries DATA_B3 data pointers in the messages' 64-bit field.
inline constexpr bool PointersAre64Bit = sizeof(void*) > 4;

// Name of a command word (Command * 256 + Subcommand), "Unknown" for any word outside the 34 known ones.
std::string CapiCommandName(std::uint16_t commandWord);

// True for the 34 command words the program knows (those CapiCommandName names).
bool IsKnownCapiCommand(std::uint16_t commandWord);

// The 34 known command words in table order.
const std::vector<std::uint16_t>& KnownCapiCommands();

// Text of an info or reason value; nonzero values get " ($XXXX)" (upper-case hex, at least four digits).
// Values without a text give "unbekannter Fehler" and the suffix; 0 gives "OK".
std::string CapiInfoText(std::int32_t info);

// Text of a CIP value, empty for values without one.
std::string CipValueText(std::uint16_t cipValue);

// 1024 * maxLogicalConnection + 1024 (32-bit arithmetic).
std::uint32_t CapiMessageBufferSize(std::uint32_t maxLogicalConnection);

} // namespace capi
