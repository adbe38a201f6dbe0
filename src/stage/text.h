#pragma once
// Small text helpers shared by both programs. Texts are single-byte (Windows-1252) strings; positions that
// the helpers return count from 1, as the file formats and the datagram rules do.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stage {

struct IntParse {
    std::int32_t value = 0;
    bool valid = false;
};

// Reads a decimal ("-12", "+7") or hexadecimal ("$1F", "0x1f", "x1F") whole number after leading blanks.
// On the first stray character or an overflow the digits read so far are the value (without the sign)
// and the text counts as invalid.
IntParse TextToInt(std::string_view text);

// Decimal text of n, padded in front with "0" to at least three characters ("007", "0-5", "-21").
std::string ZeroPad3(int n);

std::string IntToText(long long n);
std::string BoolText(bool b);

// A wait in seconds the way German log lines show it: "2", "0,05", "1,5".
std::string SecondsText(std::chrono::milliseconds wait);

// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

// Removes blanks (code 32 only) at both ends.
std::string TrimSpaces(std::string_view text);

// Inside a catch block: what the exception being handled says ("Unbekannter Fehler." for one that is no
// std::exception).
std::string CurrentExceptionText();

// 1-based position of the last occurrence of needle in text, 0 when there is none.
std::size_t FindLast(std::string_view needle, std::string_view text);

} // namespace stage
