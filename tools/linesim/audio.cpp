#include "linesim/audio.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

namespace linesim {

std::uint8_t linearToAlaw(std::int16_t sample) {
    static const int segmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int pcm = sample >> 3;
    int mask;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int segment = 0;
    while (segment < 8 && pcm > segmentEnds[segment])
        ++segment;
    if (segment >= 8)
        return static_cast<std::uint8_t>(0x7F ^ mask);
    int value = segment << 4;
    value |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
    return static_cast<std::uint8_t>(value ^ mask);
}

std::int16_t alawToLinear(std::uint8_t alaw) {
    const int value = alaw ^ 0x55;
    int t = (value & 0x0F) << 4;
    const int segment = (value & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else if (segment == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<std::int16_t>((value & 0x80) ? t : -t);
}

namespace {

std::uint8_t reverseBits(std::uint8_t octet) {
    unsigned in = octet;
    unsigned out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        out = (out << 1) | (in & 1u);
        in >>= 1;
    }
    return static_cast<std::uint8_t>(out);
}

} // namespace

std::uint8_t alawToLine(std::uint8_t alaw) {
    return reverseBits(static_cast<std::uint8_t>(alaw ^ 0x80u));
}

std::uint8_t lineToAlaw(std::uint8_t line) {
    return static_cast<std::uint8_t>(reverseBits(line) ^ 0x80u);
}

std::uint8_t linearToLine(std::int16_t sample) {
    return alawToLine(linearToAlaw(sample));
}

std::int16_t lineToLinear(std::uint8_t line) {
    return alawToLinear(lineToAlaw(line));
}

Bytes toneLine() {
    Bytes out(8000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double s = std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 8000.0);
        out[i] = linearToLine(static_cast<std::int16_t>(std::lround(8000.0 * s)));
    }
    return out;
}

namespace {

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

constexpr std::size_t kMaxWaveFile = 64u * 1024u * 1024u;

} // namespace

std::optional<Bytes> loadWaveAsLine(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    Bytes file;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        file.insert(file.end(), chunk, chunk + in.gcount());
        if (file.size() > kMaxWaveFile) {
            error = path + " is larger than 64 MiB";
            return std::nullopt;
        }
    }
    if (file.size() < 12 || std::string(file.begin(), file.begin() + 4) != "RIFF" ||
        std::string(file.begin() + 8, file.begin() + 12) != "WAVE") {
        error = path + " is not a RIFF/WAVE file";
        return std::nullopt;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFormat = false;
    std::size_t dataStart = 0, dataSize = 0;
    bool haveData = false;
    std::size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const std::string id(file.begin() + static_cast<std::ptrdiff_t>(pos),
                             file.begin() + static_cast<std::ptrdiff_t>(pos + 4));
        const std::size_t size = le32(file, pos + 4);
        const std::size_t body = pos + 8;
        const std::size_t available = file.size() - body;
        if (id == "fmt " && size >= 16 && available >= 16) {
            format = le16(file, body);
            channels = le16(file, body + 2);
            rate = le32(file, body + 4);
            bits = le16(file, body + 14);
            haveFormat = true;
        } else if (id == "data") {
            dataStart = body;
            dataSize = size < available ? size : available; // a cut-off file keeps what it has
            haveData = true;
            break;
        }
        if (size > available)
            break;
        pos = body + size + (size & 1);
    }
    if (!haveFormat || !haveData) {
        error = path + " has no format or no data chunk";
        return std::nullopt;
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool pcm8 = format == 1 && bits == 8;
    const bool alaw = format == 6 && bits == 8;
    if (!(pcm16 || pcm8 || alaw) || channels < 1 || channels > 2 || rate < 1000 || rate > 192000) {
        error = path + ": only 8-bit or 16-bit PCM or A-law, mono or stereo, is supported";
        return std::nullopt;
    }
    const std::size_t frameSize = static_cast<std::size_t>(channels) * (pcm16 ? 2 : 1);
    const std::size_t frames = dataSize / frameSize;
    if (frames == 0) {
        error = path + " holds no samples";
        return std::nullopt;
    }
    auto linearAt = [&](std::size_t frame) {
        int sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t at = dataStart + frame * frameSize + c * (pcm16 ? 2 : 1);
            if (pcm16)
                sum += static_cast<std::int16_t>(le16(file, at));
            else if (pcm8)
                sum += (static_cast<int>(file[at]) - 128) << 8;
            else
                sum += alawToLinear(file[at]);
        }
        return static_cast<std::int16_t>(sum / channels);
    };
    // Nearest-sample rate conversion is plenty for a test caller.
    const std::size_t outCount = static_cast<std::size_t>(static_cast<double>(frames) * 8000.0 / rate);
    Bytes out;
    out.reserve(outCount ? outCount : 1);
    for (std::size_t i = 0; i < outCount; ++i) {
        std::size_t frame = static_cast<std::size_t>(static_cast<double>(i) * rate / 8000.0);
        if (frame >= frames)
            frame = frames - 1;
        out.push_back(linearToLine(linearAt(frame)));
    }
    if (out.empty())
        out.push_back(linearToLine(linearAt(0)));
    return out;
}

bool writeWaveFromLine(const std::string& path, const Bytes& line, std::string& error) {
    std::string wave;
    auto le16 = [&wave](std::uint32_t v) {
        wave += static_cast<char>(v & 0xFF);
        wave += static_cast<char>((v >> 8) & 0xFF);
    };
    auto le32 = [&le16](std::uint32_t v) {
        le16(v & 0xFFFF);
        le16(v >> 16);
    };
    const auto dataSize = static_cast<std::uint32_t>(line.size() * 2);
    wave += "RIFF";
    le32(36 + dataSize);
    wave += "WAVEfmt ";
    le32(16);
    le16(1);        // PCM
    le16(1);        // mono
    le32(8000);     // samples per second
    le32(8000 * 2); // octets per second
    le16(2);        // octets per sample
    le16(16);       // bits per sample
    wave += "data";
    le32(dataSize);
    for (std::uint8_t octet : line)
        le16(static_cast<std::uint16_t>(lineToLinear(octet)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(wave.data(), static_cast<std::streamsize>(wave.size())) || !out.flush()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void VoiceSource::fill(std::uint8_t* out, std::size_t count) {
    const Bytes& samples = *m_samples;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = samples[m_position];
        if (++m_position >= samples.size())
            m_position = 0;
    }
}

} // namespace linesim
