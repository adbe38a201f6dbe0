#include "stage/text.h"

#include <cstdint>
#include <exception>

namespace stage {
namespace {

int digitValue(char c, int base) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < base ? v : -1;
}

} // namespace

IntParse TextToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;

    bool negative = false;
    int base = 10;
    std::string_view rest = text.substr(i);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        ++i;
    } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
        base = 16;
        ++i;
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        i += 2;
    }

    // Decimal numbers may reach -2^31; hexadecimal ones are read as 32-bit patterns.
    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t value = 0;
    bool anyDigit = false;
    for (; i < text.size(); ++i) {
        int d = digitValue(text[i], base);
        if (d < 0)
            break;
        std::uint64_t next = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (next > limit)
            break;
        value = next;
        anyDigit = true;
    }

    IntParse result;
    if (anyDigit && i == text.size()) {
        std::int64_t signedValue =
            negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
        result.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(signedValue));
        result.valid = true;
    } else {
        result.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return result;
}

std::string ZeroPad3(int n) {
    std::string s = std::to_string(n);
    while (s.size() < 3)
        s.insert(s.begin(), '0');
    return s;
}

std::string IntToText(long long n) {
    return std::to_string(n);
}

std::string BoolText(bool b) {
    return b ? "1" : "0";
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string TrimSpaces(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ')
        ++begin;
    std::size_t end = text.size();
    while (end > begin && text[end - 1] == ' ')
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::size_t FindLast(std::string_view needle, std::string_view text) {
    if (needle.size() > text.size())
        return 0;
    for (std::size_t pos = text.size() - needle.size() + 1; pos >= 1; --pos) {
        if (text.substr(pos - 1, needle.size()) == needle)
            return pos;
    }
    return 0;
}

std::string SecondsText(std::chrono::milliseconds wait) {
    const long long ms = wait.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "," + fraction;
    }
    return text;
}

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unbekannter Fehler.";
    }
}

} // namespace stage
