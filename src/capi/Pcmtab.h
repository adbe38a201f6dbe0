#pragma once
// A-law on the B channel and 16-bit linear samples in the voice files. The B channel carries the G.711
// A-law octet bit-reversed and with the sign and even bits inverted (XOR 0xD5 instead of G.711's 0x55),
// which is how ISDN adapters hand transparent voice to applications.
#include <array>
#include <cstdint>

namespace capi {

// Indexed by an octet as received from the B channel; values between -4032 and 4032 (13-bit scale).
extern const std::array<std::int16_t, 256> ALawToLinearTable;
// Indexed by x + 4096 for a 13-bit linear value x from -4096 to 4095.
extern const std::array<std::uint8_t, 8192> LinearToALawTable;

// samples[i] := table value of data[i] times 8 (16-bit scale), for count octets.
void ALawToLinear(const std::uint8_t* data, std::int16_t* samples, std::uint16_t count);

// Converts byteCount / 2 samples (16-bit scale) to octets; returns the number of octets written.
std::int32_t LinearToALaw(const std::int16_t* samples, std::uint8_t* data, std::int32_t byteCount);

} // namespace capi
