#pragma once
// The call notification datagram: six fields joined by ";", scrambled into groups of three decimal digits.
#include <string>
#include <string_view>

namespace stage {

// Position addend modulus and code offset of the scrambling. Every code 32..255 at every position gives a
// group value from 0 to 999 with these values.
inline constexpr int ScrambleModulus = 9;
inline constexpr int ScrambleOffset = 32;

inline constexpr unsigned short DatagramPort = 2727;

// How far a token's time may lie from the receiver's clock: 0.010416 day, rounded to the millisecond.
inline constexpr long long TokenToleranceMs = 899942;

std::string ScrambleText(std::string_view text);
std::string UnscrambleText(std::string_view scrambled);

// 0 to 5 letters and digits from a process-wide generator seeded from the system's entropy source.
std::string RandomText();

// Scrambled "<random> <DateText> <TimeText>" for a datagram built now.
std::string MakeToken();
bool CheckToken(std::string_view tokenField);

// The scrambled datagram text for one reported call, built from the clock now.
std::string BuildDatagram(std::string_view msn, std::string_view callerNumber, std::string_view callType,
                          std::string_view name);

struct DatagramReading {
    bool accepted = false; // false: the token is missing or its time lies outside the tolerance
    std::string token;
    std::string timestamp;
    std::string msn;
    std::string callerNumber;
    std::string callType;
    std::string name;
};

// Reads any byte string; never fails. Fields are only filled in when the token is accepted.
DatagramReading ReadDatagram(std::string_view bytes);

} // namespace stage
