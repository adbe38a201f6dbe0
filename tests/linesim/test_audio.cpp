// The caller's voice: A-law and the B channel's form of it, the tone and WAV files.
#include "linesim/audio.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

void writeWave(const std::string& path, std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
               std::uint16_t bits, const std::string& data) {
    auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    auto le32 = [&le16](std::uint32_t v) {
        return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
    };
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    std::string fmt =
        le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
    std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" +
                       le32(static_cast<std::uint32_t>(data.size())) + data;
    std::ofstream(path, std::ios::binary) << "RIFF" << le32(static_cast<std::uint32_t>(body.size())) << body;
}

// Zero crossings per second of 8 kHz samples: twice the frequency of a clean tone.
double crossingsPerSecond(const std::vector<int>& samples) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings * 8000.0 / static_cast<double>(samples.size());
}

} // namespace

TEST(Audio, AlawOfKnownSamples) {
    EXPECT_EQ(linesim::linearToAlaw(0), 0xD5);
    EXPECT_EQ(linesim::linearToAlaw(-1), 0x55);
    EXPECT_EQ(linesim::linearToAlaw(32767), 0xAA);
    EXPECT_EQ(linesim::linearToAlaw(-32768), 0x2A);
    for (int s = -32768; s < 32768; s += 97) {
        const int back = linesim::alawToLinear(linesim::linearToAlaw(static_cast<std::int16_t>(s)));
        EXPECT_LE(std::abs(back - s), std::max(16, std::abs(s) / 16)) << s;
    }
}

// On the B channel each A-law octet travels with its bits reversed and its sign bit inverted: a sample and
// its negative differ in bit 0, and linear 0 is 0xAA, as Ringcast's voice tables expect.
TEST(Audio, TheBChannelCarriesTheBitReversedForm) {
    const std::vector<std::int16_t> samples = {0, -1, 1000, -1000, 8000, -8000, 32767, -32768};
    const linesim::Bytes expected = {0xAA, 0xAB, 0x5E, 0x5F, 0x50, 0x51, 0x54, 0x55};
    linesim::Bytes line;
    for (std::int16_t s : samples)
        line.push_back(linesim::linearToLine(s));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(linesim::lineToLinear(0xAA), 8);
    EXPECT_EQ(linesim::lineToLinear(0x00), 5504);
    EXPECT_EQ(linesim::lineToLinear(0x01), -5504);
    for (int octet = 0; octet < 256; ++octet) {
        const auto b = static_cast<std::uint8_t>(octet);
        EXPECT_EQ(linesim::alawToLine(linesim::lineToAlaw(b)), b);
        EXPECT_EQ(linesim::linearToLine(linesim::lineToLinear(b)), b) << octet;
    }
}

TEST(Audio, ToneLoopsWithoutAJump) {
    const linesim::Bytes tone = linesim::toneLine();
    ASSERT_EQ(tone.size(), 8000u);
    EXPECT_EQ(tone[0], 0xAA);
    // The last sample mirrors the second one, so the wrap to the first is one ordinary step of the sine.
    EXPECT_EQ(linesim::lineToLinear(tone.back()), -linesim::lineToLinear(tone[1]));
    linesim::VoiceSource voice(&tone);
    std::uint8_t block[1024];
    for (int i = 0; i < 8; ++i)
        voice.fill(block, sizeof block);
    EXPECT_EQ(block[1023], tone[(8 * 1024 - 1) % 8000]);
}

// Read in the B channel's form the tone is 440 Hz; read as plain A-law the same octets are noise.
TEST(Audio, ToneIsFourHundredFortyHertzOnlyInTheBChannelsForm) {
    const linesim::Bytes tone = linesim::toneLine();
    std::vector<int> line, plain;
    for (std::uint8_t octet : tone) {
        line.push_back(linesim::lineToLinear(octet));
        plain.push_back(linesim::alawToLinear(octet));
    }
    EXPECT_NEAR(crossingsPerSecond(line) / 2.0, 440.0, 2.0);
    EXPECT_GT(crossingsPerSecond(plain) / 2.0, 1000.0);
}

TEST(Audio, WaveFilesBecomeEightKilohertzAlaw) {
    testsupport::TempDir dir;
    std::string pcm16;
    for (int i = 0; i < 16; ++i) {
        const std::int16_t s = static_cast<std::int16_t>(i * 1000);
        pcm16 += static_cast<char>(s & 0xFF);
        pcm16 += static_cast<char>((s >> 8) & 0xFF);
    }
    writeWave(dir.file("a.wav"), 1, 1, 16000, 16, pcm16);
    std::string error;
    const auto a = linesim::loadWaveAsLine(dir.file("a.wav"), error);
    ASSERT_TRUE(a) << error;
    ASSERT_EQ(a->size(), 8u) << "16 kHz halves";
    EXPECT_EQ((*a)[1], linesim::linearToLine(2000));

    // A-law files hold G.711 octets in their own bit order: 0xD5 is silence, 0xAA the loudest positive.
    writeWave(dir.file("law.wav"), 6, 2, 8000, 8, std::string("\xD5\xD5\xAA\xAA", 4));
    const auto law = linesim::loadWaveAsLine(dir.file("law.wav"), error);
    ASSERT_TRUE(law) << error;
    EXPECT_EQ(*law, (linesim::Bytes{0xAA, 0x54}));

    writeWave(dir.file("float.wav"), 3, 1, 8000, 32, std::string(8, '\0'));
    EXPECT_FALSE(linesim::loadWaveAsLine(dir.file("float.wav"), error));
    testsupport::WriteWholeFile(dir.file("junk.wav"), "RIFF\x10\0\0\0WAVEfmt \xFF\xFF\xFF\xFF");
    EXPECT_FALSE(linesim::loadWaveAsLine(dir.file("junk.wav"), error));
    EXPECT_FALSE(linesim::loadWaveAsLine(dir.file("missing.wav"), error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

// What the box keeps of an application's voice is a plain 16-bit WAV file, which reads back as the same
// octets.
TEST(Audio, KeptVoiceIsWrittenAsLinearWave) {
    testsupport::TempDir dir;
    const linesim::Bytes line = {0xAA, 0x00, 0x01, 0x54, 0x55};
    std::string error;
    ASSERT_TRUE(linesim::writeWaveFromLine(dir.file("kept.wav"), line, error)) << error;
    const std::string file = testsupport::ReadWholeFile(dir.file("kept.wav"));
    ASSERT_EQ(file.size(), 44u + 10u);
    auto le16 = [&file](std::size_t at) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(file[at]) |
                                         (static_cast<std::uint8_t>(file[at + 1]) << 8));
    };
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le16(4), 46);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(20), 1) << "PCM";
    EXPECT_EQ(le16(22), 1) << "mono";
    EXPECT_EQ(le16(24), 8000);
    EXPECT_EQ(le16(34), 16);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le16(40), 10);
    const std::vector<int> samples = {le16(44), le16(46), le16(48), le16(50), le16(52)};
    EXPECT_EQ(samples, (std::vector<int>{8, 5504, -5504, 32256, -32256}));
    const auto back = linesim::loadWaveAsLine(dir.file("kept.wav"), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, line);
    EXPECT_FALSE(linesim::writeWaveFromLine(dir.file("no/such/dir/x.wav"), line, error));
    EXPECT_NE(error.find("x.wav"), std::string::npos);
}
