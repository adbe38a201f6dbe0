#pragma once
#include "linesim/framing.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace linesim {

// G.711 A-law octets, as A-law WAV files hold them.
std::uint8_t linearToAlaw(std::int16_t sample);
std::int16_t alawToLinear(std::uint8_t alaw);

// The octets of a transparent B channel as CAPI carries them: A-law with the bit order of each octet
// reversed (the line sends bit 0 first) and the sign bit inverted, which is what Ringcast's voice tables
// decode. Linear 0 is 0xAA; the octet 0x00 is +5504 and 0x01 is -5504. Everything the box sends or
// takes as voice on a B channel is in this form.
std::uint8_t alawToLine(std::uint8_t alaw);
std::uint8_t lineToAlaw(std::uint8_t line);
std::uint8_t linearToLine(std::int16_t sample);
std::int16_t lineToLinear(std::uint8_t line);

// One second (8000 samples) of a 440 Hz tone in the B channel's form; it loops without a click because the
// second holds a whole number of periods.
Bytes toneLine();

// The samples of a RIFF/WAVE file (16-bit or 8-bit linear PCM, or A-law; mono or stereo; any rate) as
// 8 kHz mono in the B channel's form. Empty with a reason in `error` when the file cannot be used.
std::optional<Bytes> loadWaveAsLine(const std::string& path, std::string& error);

// Writes 8 kHz mono octets in the B channel's form as a RIFF/WAVE file of 16-bit linear samples (a
// canonical 44-octet header). False with a reason in `error` when the file cannot be written.
bool writeWaveFromLine(const std::string& path, const Bytes& line, std::string& error);

// The caller's voice for one call: hands out the samples in order and starts again at the end.
class VoiceSource {
public:
    explicit VoiceSource(const Bytes* samples) : m_samples(samples) {}
    void fill(std::uint8_t* out, std::size_t count);

private:
    const Bytes* m_samples;
    std::size_t m_position = 0;
};

} // namespace linesim
