#pragma once
// Signed call datagrams. The signature takes the place of the token's random part ("S1" and 26 base32
// characters), so a reader that knows nothing of keys reads a signed datagram like any other; a reader with
// the key accepts only datagrams whose signature matches what it read.
#include "signing/key.h"
#include "stage/datagram.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace signing {

// The first 16 octets of HMAC-SHA-256 over the signed text.
using Signature = std::array<std::uint8_t, 16>;

// How the token's random part starts when the datagram is signed, and its whole length then.
inline constexpr std::string_view SignatureMark = "S1";
inline constexpr std::size_t SignedRandomPartLength = 2 + 26;

// The signature over the token's date and time ("2008.05.17 14:03:09") and the text behind the token
// ("<timestamp>;<msn>;<caller>;<type>;<name>"): HMAC-SHA-256 with the key over
// "ringcast-s1\n" + dateTime + "\n" + payload, cut to its first 16 octets.
Signature SignText(const Key& key, std::string_view dateTime, std::string_view payload);

// Like stage::BuildDatagram, from the clock now, with the signature as the token's random part. What is
// signed is what a reader gets back: control characters in a field do not survive the scrambling
// unchanged, so the signature covers them as they will be read.
std::string BuildSignedDatagram(std::string_view msn, std::string_view callerNumber,
                                std::string_view callType, std::string_view name, const Key& key);

enum class Verdict {
    Signed,       // the signature matches: the datagram comes from a holder of the key
    Unsigned,     // no signature at all (a server without a key, or an older one)
    BadSignature, // a signature that does not match, is malformed, or a datagram that was not accepted
};

struct Verification {
    Verdict verdict = Verdict::Unsigned;
    Signature signature{}; // Signed: the signature, for ReplayGuard
};

// Checks a datagram that stage::ReadDatagram has read (reading.accepted); a reading that was not
// accepted is never Signed. The comparison takes the same time wherever the signatures differ.
Verification VerifyDatagram(const stage::DatagramReading& reading, const Key& key);

} // namespace signing
