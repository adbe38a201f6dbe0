/*
 * Checks signing and verifying of datagrams, from a fixed HMAC value up to complete datagrams
 * passed through the ordinary reader. A datagram is built under a fixed clock, read with
 * ReadDatagram and handed with the key to VerifyDatagram, which answers Signed, Unsigned or
 * BadSignature. The clock has to be set before building and reading, because the token carries the
 * time and is accepted only within a tolerance around it. For forged input, a datagram is taken
 * apart, changed in one piece and assembled again, so that the scrambling stays valid and the
 * signature alone decides.
 */
#include "signing/base32.h"
#include "signing/signature.h"
#include "stage/clock.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"

#include <gtest/gtest.h>

using namespace signing;
using stage::MakeLocalTime;
using testsupport::FixedClock;

namespace {

// Octets 0 to 31, the same key as bytes(range(32)) in the known answer's Python line.
Key counterKey() {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The high half of an octet comes first, so 0xba becomes "ba", as in Python's hexdigest.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Both ends are included. The counter is an int so that a last value of 0xFF ends the loop; an
// unsigned char would wrap to 0 and go on forever.
std::string allBytes(int first, int last) {
    std::string s;
    for (int c = first; c <= last; ++c)
        s += static_cast<char>(c);
    return s;
}

// The 345 ms are not part of the token or payload text, which go down to whole seconds.
const stage::LocalTime kNow = MakeLocalTime(2024, 3, 9, 18, 45, 12, 345);

// A datagram taken apart into its unscrambled token text and the payload behind it, so a test can change
// one piece and put it together again as a sender would.
struct Pieces {
    // For a signed datagram this is "S1", the 26 signature characters, a space and the time.
    std::string tokenText;
    std::string payload;
};

// The token is scrambled twice and the payload once: the first pass opens the whole wire text, the
// second the part before the separator. The split is at the first ';' because the payload has
// semicolons of its own between its fields.
Pieces takeApart(const std::string& wire) {
    const std::string plain = stage::UnscrambleText(wire);
    const std::size_t sep = plain.find(';');
    return {stage::UnscrambleText(plain.substr(0, sep)), plain.substr(sep + 1)};
}

// Counterpart of takeApart. TamperedDatagramsAreRefused confirms that unchanged pieces put
// together here still verify.
std::string put(const Pieces& pieces) {
    return stage::AssembleDatagram(pieces.tokenText, pieces.payload);
}

// Changes the first match only. A pattern that is not found fails the test, since otherwise a case
// would run on an unchanged datagram without anyone noticing.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " not in " << text;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(SignTextTest, KnownAnswer) {
    // Expected value computed independently:
    //   python3 -c "import hmac,hashlib; print(hmac.new(bytes(range(32)), b'ringcast-s1\n2024.03.09
    //   18:45:12\n'
    //     b'2024-03-09 18:45:12;4711;0301234567;Telefonie;M\xfcller', hashlib.sha256).hexdigest()[:32])"
    // and the same with `openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f` (full MAC
    // bafff881a595f4fa6b165d4b3f6474646793931640b40d178845408e53528d62); base32 of the first 16 octets
    // with Python's base64.b32encode.
    const Signature s = SignText(counterKey(), "2024.03.09 18:45:12",
                                 "2024-03-09 18:45:12;4711;0301234567;Telefonie;M\xfcller");
    // The signature is the first half of the 32 octet MAC, so 32 of its 64 hex digits.
    EXPECT_EQ(hex(s), "bafff881a595f4fa6b165d4b3f647464");
    // 16 octets are 128 bits; at 5 bits a character that takes 26 characters, with no "=" padding
    // behind them.
    EXPECT_EQ(Base32(s), "XL77RANFSX2PU2YWLVFT6ZDUMQ");
}

TEST(SignedDatagramTest, TokenCarriesTheKnownSignature) {
    FixedClock clock(MakeLocalTime(2024, 3, 9, 18, 45, 12));
    const std::string wire =
        BuildSignedDatagram("4711", "0301234567", "Telefonie", "M\xfcller", counterKey());
    const Pieces pieces = takeApart(wire);
    // Same key, second and fields as in KnownAnswer, so the same 26 characters must appear. The
    // token writes its date with dots, the payload with dashes.
    EXPECT_EQ(pieces.tokenText, "S1XL77RANFSX2PU2YWLVFT6ZDUMQ 2024.03.09 18:45:12");
    EXPECT_EQ(pieces.payload, "2024-03-09 18:45:12;4711;0301234567;Telefonie;M\xfcller");
}

struct Fields {
    const char* what;
    std::string msn, caller, type, name;
};

// GoogleTest finds this by argument-dependent lookup and prints the short description for a
// failing parameter instead of its raw contents.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << f.what;
}

class SignedRoundTripTest : public ::testing::TestWithParam<Fields> {};

TEST_P(SignedRoundTripTest, VerifiesAndReadsLikeAnUnsignedDatagram) {
    const Fields& f = GetParam();
    // The clock stands still for building and reading, so the token cannot age out of the
    // tolerance however slow the run is.
    FixedClock clock(kNow);
    const Key key = GenerateKey();
    const std::string wire = BuildSignedDatagram(f.msn, f.caller, f.type, f.name, key);
    const stage::DatagramReading reading = stage::ReadDatagram(wire);
    ASSERT_TRUE(reading.accepted);
    const Verification v = VerifyDatagram(reading, key);
    EXPECT_EQ(v.verdict, Verdict::Signed);
    // The mark and signature travel in the place of the token's random part, which is why a reader
    // that knows nothing of signatures still accepts the datagram.
    const std::string randomPart = stage::SplitToken(reading.token).randomPart;
    EXPECT_EQ(randomPart, "S1" + Base32(v.signature));

    // A reader without a key gets the same five fields as from an unsigned datagram of the same call. (A
    // control character reads back depending on its place in the datagram, so those cases are left out.)
    const bool control =
        std::any_of(f.name.begin(), f.name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
    if (!control) {
        // Built under the same fixed clock, so even the timestamps have to be equal.
        const stage::DatagramReading old =
            stage::ReadDatagram(stage::BuildDatagram(f.msn, f.caller, f.type, f.name));
        ASSERT_TRUE(old.accepted);
        EXPECT_EQ(reading.timestamp, old.timestamp);
        EXPECT_EQ(reading.msn, old.msn);
        EXPECT_EQ(reading.callerNumber, old.callerNumber);
        EXPECT_EQ(reading.callType, old.callType);
        EXPECT_EQ(reading.name, old.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SignedRoundTripTest,
    ::testing::Values(Fields{"plain", "4711", "0301234567", "Telefonie", "Erika Mustermann"},
                      Fields{"semicolons in the name", "4711", "0301234567", "Telefonie", "a;b;;c;"},
                      Fields{"semicolon in the msn", "47;11", "0301234567", "Telefonie", "x"},
                      Fields{"tab in the name", "4711", "0301234567", "Telefonie", "Erika\tMustermann"},
                      Fields{"high bytes", "4711", "0301234567", "Telefonie", allBytes(0x80, 0xFF)},
                      Fields{"every control character", "4711", "0301234567", "Telefonie", allBytes(1, 31)},
                      Fields{"control characters twice", "4711", "0301234567", "Fax",
                             allBytes(1, 31) + "x" + allBytes(1, 31)},
                      Fields{"all empty", "", "", "", ""},
                      Fields{"200 bytes", "4711", "0301234567", "Telefonie", std::string(200, 'M')}),
    [](const ::testing::TestParamInfo<Fields>& p) {
        // GoogleTest allows no spaces or punctuation in a parameter name, so "200 bytes" becomes
        // "200_bytes". Names must also be unique: two descriptions that differ only in such
        // characters would clash.
        std::string name = p.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(SignedDatagramTest, TamperedDatagramsAreRefused) {
    FixedClock clock(kNow);
    const Key key = GenerateKey();
    const std::string wire = BuildSignedDatagram("4711", "0301234567", "Telefonie", "Erika", key);
    const Pieces original = takeApart(wire);
    // Skips the two characters of the mark "S1" and takes the 26 signature characters.
    const std::string signature = original.tokenText.substr(2, 26);

    struct Case {
        const char* what;
        Pieces pieces;
    };
    // Changes the payload under the original token; the lambda after it does the reverse.
    auto payload = [&](const std::string& from, const std::string& to) {
        return Pieces{original.tokenText, replaceOnce(original.payload, from, to)};
    };
    auto token = [&](const std::string& from, const std::string& to) {
        return Pieces{replaceOnce(original.tokenText, from, to), original.payload};
    };
    std::string otherChar = signature;
    // Picks 'B' when the character is already 'A', so the result differs from the original
    // whatever the random key produced.
    otherChar[10] = otherChar[10] == 'A' ? 'B' : 'A';
    // 26 characters carry 2 fill bits beyond the 16 octets; setting one gives the same octets.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string lastChar = signature;
    // With both fill bits clear, the index of the last character is a multiple of 4. A final 'Q'
    // (16) becomes 'R' (17), which decodes to the same 16 octets, yet the changed spelling must be
    // refused.
    lastChar[25] = alphabet[alphabet.find(lastChar[25]) | 1];
    // The time changes are a single second, which keeps the token within the tolerance. "mark
    // only" shows that a token with the mark and no signature is a bad signature, not an unsigned
    // datagram.
    const Case cases[] = {
        {"msn", payload(";4711;", ";4712;")},
        {"caller", payload(";0301234567;", ";0301234568;")},
        {"call type", payload(";Telefonie;", ";Fax;")},
        {"name", payload(";Erika", ";Erik")},
        {"name appended", Pieces{original.tokenText, original.payload + "!"}},
        {"timestamp", payload("2024-03-09 18:45:12;", "2024-03-09 18:45:13;")},
        {"token time", token("2024.03.09 18:45:12", "2024.03.09 18:45:13")},
        {"token date form", token("2024.03.09", "2024-03-09")},
        {"one signature character", token(signature, otherChar)},
        {"fill bits of the last character", token(signature, lastChar)},
        {"signature in lower case", token(signature,
                                          [&] {
                                              // Only the signature is lowered. A lower case mark
                                              // would make the datagram unsigned and so check
                                              // something else.
                                              std::string s = signature;
                                              for (char& c : s)
                                                  c = static_cast<char>(
                                                      std::tolower(static_cast<unsigned char>(c)));
                                              return s;
                                          }())},
        {"signature one short", token(signature, signature.substr(1))},
        {"signature one long", token(signature, signature + "A")},
        {"signature with a dash", token(signature, signature.substr(0, 25) + "-")},
        {"character outside the alphabet", token(signature, signature.substr(0, 25) + "1")},
        {"mark only", token("S1" + signature, "S1")},
    };
    for (const Case& c : cases) {
        const stage::DatagramReading reading = stage::ReadDatagram(put(c.pieces));
        // A datagram that is not accepted also yields BadSignature, so without this check a case
        // could pass because its token was broken.
        ASSERT_TRUE(reading.accepted) << c.what << ": the change must leave the token valid";
        EXPECT_EQ(VerifyDatagram(reading, key).verdict, Verdict::BadSignature) << c.what;
    }
    // Put together unchanged, it still verifies: the cases above fail for their change alone.
    EXPECT_EQ(VerifyDatagram(stage::ReadDatagram(put(original)), key).verdict, Verdict::Signed);

    // Another key.
    EXPECT_EQ(VerifyDatagram(stage::ReadDatagram(wire), GenerateKey()).verdict, Verdict::BadSignature);
}

TEST(SignedDatagramTest, DatagramsWithoutTheMarkAreUnsigned) {
    FixedClock clock(kNow);
    const Key key = GenerateKey();
    const std::string payload = stage::DatagramPayload(kNow, "4711", "0301234567", "Telefonie", "Erika");
    // Near misses of the mark: nothing, an unrelated text, half of it, lower case, a wrong letter
    // and the two characters swapped.
    for (const char* randomPart : {"", "Ab3", "S", "s1ABC", "X1ABC", "1S"}) {
        const stage::DatagramReading reading =
            stage::ReadDatagram(stage::AssembleDatagram(stage::TokenText(randomPart, kNow), payload));
        ASSERT_TRUE(reading.accepted) << randomPart;
        EXPECT_EQ(VerifyDatagram(reading, key).verdict, Verdict::Unsigned) << randomPart;
    }
    // As the server without a key sends them (its random part is at most five characters).
    const stage::DatagramReading plain = stage::ReadDatagram(stage::BuildDatagram("4711", "1", "Fax", "x"));
    ASSERT_TRUE(plain.accepted);
    // The random part may begin with "S1" by chance. The verdict would then not be Unsigned, so
    // that rare draw is left out.
    if (!stage::SplitToken(plain.token).randomPart.starts_with("S1")) {
        EXPECT_EQ(VerifyDatagram(plain, key).verdict, Verdict::Unsigned);
    }
}

TEST(SignedDatagramTest, ADatagramOutsideTheTimeWindowIsNeverSigned) {
    FixedClock clock(kNow);
    const Key key = GenerateKey();
    const std::string wire = BuildSignedDatagram("4711", "0301234567", "Telefonie", "Erika", key);
    // The token holds whole seconds, so the extra 2000 ms keep the result clear of any rounding at
    // the edge of the tolerance.
    clock.advance(std::chrono::milliseconds(stage::TokenToleranceMs + 2000));
    const stage::DatagramReading late = stage::ReadDatagram(wire);
    ASSERT_FALSE(late.accepted);
    // Key and signature still match here; the verdict follows from the reading not being accepted.
    EXPECT_EQ(VerifyDatagram(late, key).verdict, Verdict::BadSignature);
}
