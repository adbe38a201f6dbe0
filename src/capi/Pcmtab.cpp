/*
 * Converts between B-channel octets and linear samples by table lookup. Both tables are filled
 * from the constexpr functions below, which work on the 13-bit scale; the two public functions add
 * the factor 8 to and from 16 bits. DecodeOctet and EncodeLinear must stay inverse in bit order,
 * XOR mask and sign.
 */
#include "capi/Pcmtab.h"

namespace capi {

namespace {

constexpr std::uint8_t ReverseBits(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = static_cast<std::uint8_t>(r | (0x80u >> i));
    return r;
}

// Octet 00 becomes D5 after the XOR: sign 1 (positive), segment 5, step 5, so (10 + 33) << 4 =
// 688.
constexpr std::int16_t DecodeOctet(std::uint8_t b) {
    const unsigned c = ReverseBits(b) ^ 0xD5u;
    const unsigned sign = (c >> 7) & 1u;
    const unsigned segment = (c >> 4) & 7u;
    const unsigned step = c & 15u;
    const int magnitude =
        segment == 0 ? static_cast<int>(2 * step + 1) : static_cast<int>((2 * step + 33) << (segment - 1));
    return static_cast<std::int16_t>(sign ? magnitude : -magnitude);
}

constexpr std::uint8_t EncodeLinear(int x) {
    const unsigned sign = x >= 0 ? 1u : 0u;
    int m = x >= 0 ? x : -x;
    // Without this cap -4096 would reach segment 8, which spills into the sign bit and turns it
    // positive.
    if (m > 4095)
        m = 4095;
    unsigned segment = 0;
    unsigned step = 0;
    if (m < 32) {
        step = (static_cast<unsigned>(m) >> 1) & 15u;
    } else {
        int highest = 0;
        for (int bit = 0; bit < 16; ++bit)
            if (m & (1 << bit))
                highest = bit;
        // The highest set bit selects the segment: 32 to 63 give 1, 2048 to 4095 give 7. For 688
        // it is bit 9, so segment 5 and step 5, which leads back to octet 00.
        segment = static_cast<unsigned>(highest - 4);
        step = (static_cast<unsigned>(m) >> segment) & 15u;
    }
    const unsigned c = (sign * 128u + segment * 16u + step) ^ 0xD5u;
    return ReverseBits(static_cast<std::uint8_t>(c));
}

constexpr std::array<std::int16_t, 256> MakeDecodeTable() {
    std::array<std::int16_t, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[static_cast<std::size_t>(b)] = DecodeOctet(static_cast<std::uint8_t>(b));
    return table;
}

constexpr std::array<std::uint8_t, 8192> MakeEncodeTable() {
    std::array<std::uint8_t, 8192> table{};
    for (int x = -4096; x < 4096; ++x)
        table[static_cast<std::size_t>(x + 4096)] = EncodeLinear(x);
    return table;
}

} // namespace

const std::array<std::int16_t, 256> ALawToLinearTable = MakeDecodeTable();
const std::array<std::uint8_t, 8192> LinearToALawTable = MakeEncodeTable();

void ALawToLinear(const std::uint8_t* data, std::int16_t* samples, std::uint16_t count) {
    // The largest magnitude, 4032 * 8 = 32256, still fits 16 bits.
    for (std::uint16_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(ALawToLinearTable[data[i]] * 8);
}

std::int32_t LinearToALaw(const std::int16_t* samples, std::uint8_t* data, std::int32_t byteCount) {
    const std::int32_t n = byteCount / 2;
    for (std::int32_t i = 0; i < n; ++i) {
        // Division truncates toward zero, so -1..-7 land on 0 like the positive side.
        const int x = samples[i] / 8;
        // Dividing by 8 keeps x between -4096 and 4095, so the index stays within 0 to 8191.
        data[i] = LinearToALawTable[static_cast<std::size_t>(x + 4096)];
    }
    return n < 0 ? 0 : n;
}

} // namespace capi
