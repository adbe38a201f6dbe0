// Feeds arbitrary octets to the datagram reader and the signature check with a fixed key, and signs
// datagrams built from fuzzed fields, so the check is reached with valid tokens and signatures as well.
//
// Checked: nothing throws; a datagram the reader refused is never Signed; a Signed verdict carries the
// signature written in the token; a datagram signed with the key is Signed whatever its fields hold, also
// after any control characters in them came back changed, and it is refused under another key; a reader
// without a key accepts it.
#include "signing/base32.h"
#include "signing/signature.h"
#include "stage/clock.h"
#include "stage/datagram.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

const stage::LocalTime kNow = stage::MakeLocalTime(2024, 3, 9, 18, 45, 12, 345);

signing::Key keyFrom(std::uint8_t first) {
    signing::Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

const signing::Key kKey = keyFrom(0);
const signing::Key kOtherKey = keyFrom(1);

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

signing::Verification verifyOrTrap(const stage::DatagramReading& reading, const signing::Key& key) {
    try {
        return signing::VerifyDatagram(reading, key);
    } catch (...) {
        __builtin_trap();
    }
}

void checkVerdict(const stage::DatagramReading& reading, const signing::Verification& v) {
    if (!reading.accepted)
        check(v.verdict == signing::Verdict::BadSignature);
    if (v.verdict == signing::Verdict::Signed)
        check(stage::SplitToken(reading.token).randomPart == "S1" + signing::Base32(v.signature));
}

// Splits the input at the first three 0x00 octets into msn, caller, call type and name.
void splitFields(std::string_view in, std::string_view (&fields)[4]) {
    for (int i = 0; i < 3; ++i) {
        std::size_t cut = in.find('\0');
        if (cut == std::string_view::npos) {
            fields[i] = in;
            in = {};
            continue;
        }
        fields[i] = in.substr(0, cut);
        in.remove_prefix(cut + 1);
    }
    fields[3] = in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool clockFixed = [] {
        stage::SetClock([] { return kNow; });
        return true;
    }();
    (void)clockFixed;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any octets as they might arrive on the port.
    const stage::DatagramReading any = stage::ReadDatagram(input);
    checkVerdict(any, verifyOrTrap(any, kKey));

    // The input as the plain text of a datagram: a forged token and fields, scrambled as a sender would.
    const stage::DatagramReading forged = stage::ReadDatagram(stage::ScrambleText(input));
    checkVerdict(forged, verifyOrTrap(forged, kKey));

    std::string_view fields[4];
    splitFields(input, fields);

    // A valid token whose random part is fuzzed (a forged or broken signature), before fuzzed fields.
    const std::string payload = stage::DatagramPayload(kNow, fields[1], fields[2], fields[3], "");
    const stage::DatagramReading faked =
        stage::ReadDatagram(stage::AssembleDatagram(stage::TokenText(fields[0], kNow), payload));
    checkVerdict(faked, verifyOrTrap(faked, kKey));

    // Fuzzed fields, signed with the key.
    const std::string wire = signing::BuildSignedDatagram(fields[0], fields[1], fields[2], fields[3], kKey);
    const stage::DatagramReading signedReading = stage::ReadDatagram(wire);
    check(signedReading.accepted);
    const signing::Verification v = verifyOrTrap(signedReading, kKey);
    checkVerdict(signedReading, v);
    check(v.verdict == signing::Verdict::Signed);
    check(verifyOrTrap(signedReading, kOtherKey).verdict == signing::Verdict::BadSignature);
    return 0;
}
