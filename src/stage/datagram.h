#pragma once
// The call notification datagram: six fields joined by ";", scrambled into groups of three decimal digits.
#include "stage/clock.h"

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

// "<random> <DateText> <TimeText>" for time t: the token before it is scrambled.
std::string TokenText(std::string_view randomPart, LocalTime t);
// Scrambled "<random> <DateText> <TimeText>" for a datagram built now.
std::string MakeToken();
bool CheckToken(std::string_view tokenField);

// The two halves of a token field as a reader sees them: the text before the first blank, and the date
// and time behind it ("2008.05.17 14:03:09"). Without a blank the whole text counts as date and time.
struct TokenContent {
    std::string randomPart;
    std::string dateTime;
};
TokenContent SplitToken(std::string_view tokenField);

// "<timestamp>;<msn>;<caller>;<type>;<name>": the plain text behind the token, for time t.
std::string DatagramPayload(LocalTime t, std::string_view msn, std::string_view callerNumber,
                            std::string_view callType, std::string_view name);
// The scrambled datagram for an unscrambled token text and payload.
std::string AssembleDatagram(std::string_view tokenText, std::string_view payload);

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
