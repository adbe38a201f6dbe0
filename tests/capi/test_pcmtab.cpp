#include "capi/Pcmtab.h"

#include <gtest/gtest.h>

using namespace capi;

namespace {

std::uint8_t Reverse(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
            r |= static_cast<std::uint8_t>(0x80 >> i);
    return r;
}

// The textbook G.711 A-law decoder (16-bit scale), written from the recommendation's segment table.
int G711ALawToLinear(std::uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

} // namespace

TEST(Pcmtab, DecodeTableIsG711OnTheBitReversedOctetWithTheSignInverted) {
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t octet = static_cast<std::uint8_t>(b);
        EXPECT_EQ(ALawToLinearTable[octet] * 8, -G711ALawToLinear(Reverse(octet))) << "octet " << b;
        EXPECT_LE(ALawToLinearTable[octet], 4032);
        EXPECT_GE(ALawToLinearTable[octet], -4032);
    }
}

TEST(Pcmtab, TablesAreInverseOnCodes) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(LinearToALawTable[static_cast<std::size_t>(ALawToLinearTable[static_cast<std::size_t>(b)] +
                                                             4096)],
                  b)
            << "octet " << b;
}

TEST(Pcmtab, KnownValues) {
    EXPECT_EQ(LinearToALawTable[4096], 0xAA); // linear 0
    EXPECT_EQ(ALawToLinearTable[0x00], 688);
    EXPECT_EQ(ALawToLinearTable[0xAA], 1);
    // Segment boundaries of the encoder.
    EXPECT_EQ(ALawToLinearTable[LinearToALawTable[4096 + 31]], 31);
    EXPECT_EQ(ALawToLinearTable[LinearToALawTable[4096 + 32]], 33);
    EXPECT_EQ(ALawToLinearTable[LinearToALawTable[4096 + 4095]], 4032);
    EXPECT_EQ(ALawToLinearTable[LinearToALawTable[4096 - 4096]], -4032);
}

TEST(Pcmtab, ALawToLinearScalesToSixteenBits) {
    const std::uint8_t data[3] = {0xAA, 0x00, 0x01};
    std::int16_t samples[4] = {7, 7, 7, 7};
    ALawToLinear(data, samples, 3);
    EXPECT_EQ(samples[0], 8);
    EXPECT_EQ(samples[1], 5504);
    EXPECT_EQ(samples[2], -5504);
    EXPECT_EQ(samples[3], 7);
    ALawToLinear(data, samples, 0); // converts nothing
    EXPECT_EQ(samples[0], 8);
}

TEST(Pcmtab, LinearToALawTruncatesTowardZeroAndHalvesTheByteCount) {
    const std::int16_t samples[4] = {0, -1, 32767, -32768};
    std::uint8_t data[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(LinearToALaw(samples, data, 7), 3); // 7 octets hold three whole samples
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(data[1], 0xAA);
    EXPECT_EQ(ALawToLinearTable[data[2]], 4032);
    EXPECT_EQ(data[3], 0x11);
    EXPECT_EQ(LinearToALaw(samples, data, 8), 4);
    EXPECT_EQ(ALawToLinearTable[data[3]], -4032);
    EXPECT_EQ(LinearToALaw(samples, data, 1), 0);
}
