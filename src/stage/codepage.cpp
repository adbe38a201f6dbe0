#include "stage/codepage.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace stage {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// 0x80..0x9F of Windows-1252; 0 where the code page defines no character. Every other byte is the
// character of the same number (Latin-1).
constexpr std::array<char32_t, 32> HighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The byte for a character, or -1 when the code page lacks it.
int Cp1252Byte(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<int>(c);
    const auto it = std::find(HighControls.begin(), HighControls.end(), c);
    if (c != 0 && it != HighControls.end())
        return 0x80 + static_cast<int>(it - HighControls.begin());
    return -1;
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns Replacement for a broken or overlong
// sequence, a surrogate or a value beyond U+10FFFF, having consumed one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& i, bool& broken) {
    const auto lead = static_cast<unsigned char>(text[i]);
    broken = false;
    int length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    }
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        broken = true;
        return Replacement;
    }
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            broken = true;
            return Replacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    constexpr std::array<char32_t, 5> Smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (c < Smallest[static_cast<std::size_t>(length)] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        broken = true;
        return Replacement;
    }
    i += static_cast<std::size_t>(length);
    return c;
}

} // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        char32_t c = b;
        if (b >= 0x80 && b <= 0x9F)
            c = HighControls[b - 0x80] != 0 ? HighControls[b - 0x80] : Replacement;
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8ToCp1252(std::string_view utf8, bool* lossy) {
    std::string out;
    out.reserve(utf8.size());
    bool changed = false;
    for (std::size_t i = 0; i < utf8.size();) {
        bool broken = false;
        const char32_t c = NextCodePoint(utf8, i, broken);
        const int byte = broken ? -1 : Cp1252Byte(c);
        changed = changed || byte < 0;
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    if (lossy)
        *lossy = changed;
    return out;
}

} // namespace stage
