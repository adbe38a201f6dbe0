#include "signing/signature.h"

#include "signing/base32.h"
#include "signing/sodium.h"

#include <algorithm>
#include <sodium.h>

namespace signing {
namespace {

constexpr std::string_view Domain = "ringcast-s1\n";

void update(crypto_auth_hmacsha256_state& state, std::string_view text) {
    ::crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The payload as a reader will get it back from the datagram that carries it behind tokenText. Only
// codes below 32 can change (their groups come out negative), so text without them is read back as it is.
std::string readBack(std::string_view tokenText, std::string_view payload) {
    const bool hasControl = std::any_of(payload.begin(), payload.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 32; });
    if (!hasControl)
        return std::string(payload);
    // The outcome of a character depends on its position in the whole datagram, so the payload goes
    // through behind a token of the final length.
    const std::string token = stage::ScrambleText(tokenText);
    const std::string whole = token + ";" + std::string(payload);
    return stage::UnscrambleText(stage::ScrambleText(whole)).substr(token.size() + 1);
}

} // namespace

Signature SignText(const Key& key, std::string_view dateTime, std::string_view payload) {
    detail::EnsureSodium();
    crypto_auth_hmacsha256_state state;
    ::crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    update(state, Domain);
    update(state, dateTime);
    update(state, "\n");
    update(state, payload);
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac;
    ::crypto_auth_hmacsha256_final(&state, mac.data());
    ::sodium_memzero(&state, sizeof state);
    Signature signature;
    std::copy_n(mac.begin(), signature.size(), signature.begin());
    return signature;
}

std::string BuildSignedDatagram(std::string_view msn, std::string_view callerNumber,
                                std::string_view callType, std::string_view name, const Key& key) {
    const stage::LocalTime now = stage::Now();
    const std::string payload = stage::DatagramPayload(now, msn, callerNumber, callType, name);
    // A stand-in of the signature's length first: the token must have its final length when the payload's
    // reading is worked out.
    std::string tokenText = stage::TokenText(std::string(SignedRandomPartLength, 'A'), now);
    const std::string dateTime = tokenText.substr(SignedRandomPartLength + 1);
    const Signature signature = SignText(key, dateTime, readBack(tokenText, payload));
    tokenText.replace(0, SignedRandomPartLength, std::string(SignatureMark) + Base32(signature));
    return stage::AssembleDatagram(tokenText, payload);
}

Verification VerifyDatagram(const stage::DatagramReading& reading, const Key& key) {
    Verification result;
    if (!reading.accepted) {
        result.verdict = Verdict::BadSignature;
        return result;
    }
    const stage::TokenContent token = stage::SplitToken(reading.token);
    if (!std::string_view(token.randomPart).starts_with(SignatureMark))
        return result; // Unsigned
    result.verdict = Verdict::BadSignature;
    const std::string_view text = std::string_view(token.randomPart).substr(SignatureMark.size());
    std::optional<std::vector<std::uint8_t>> given = FromBase32(text);
    // Only the one spelling the signer writes: no lower case, blanks or dashes that would give the same
    // signature a second text.
    if (token.randomPart.size() != SignedRandomPartLength || !given || given->size() != Signature().size() ||
        Base32(*given) != text)
        return result;

    std::string payload = reading.timestamp;
    for (const std::string* field : {&reading.msn, &reading.callerNumber, &reading.callType, &reading.name})
        payload.append(";").append(*field);
    const Signature expected = SignText(key, token.dateTime, payload);
    if (::sodium_memcmp(expected.data(), given->data(), expected.size()) != 0)
        return result;
    result.verdict = Verdict::Signed;
    result.signature = expected;
    return result;
}

} // namespace signing
