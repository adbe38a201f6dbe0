#pragma once
#include "linesim/framing.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace linesim {

// G.711 A-law, the coding of voice on an ISDN B channel.
std::uint8_t linearToAlaw(std::int16_t sample);
std::int16_t alawToLinear(std::uint8_t alaw);

// One second (8000 samples) of a 440 Hz tone in A-law; it loops without a click because the second holds a
// whole number of periods.
Bytes toneAlaw();

// The samples of a RIFF/WAVE file (16-bit or 8-bit linear PCM, or A-law; mono or stereo; any rate) as
// 8 kHz mono A-law. Empty with a reason in `error` when the file cannot be used.
std::optional<Bytes> loadWaveAsAlaw(const std::string& path, std::string& error);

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
