#include "signing/callcheck.h"

#include "signing/sodium.h"

#include <sodium.h>

namespace signing {

void CallCheck::SetKey(const KeyFile& file) {
    const std::optional<Key> before = m_key;
    m_key.reset();
    m_unusable = file.status == KeyFile::Status::Bad;
    if (file.status == KeyFile::Status::Loaded)
        m_key = file.key;
    if (m_key != before)
        m_seen = ReplayGuard();
}

namespace {

// 128 bits of BLAKE2b over the datagram: two different datagrams never meet by chance.
Signature fingerprint(std::string_view bytes) {
    detail::EnsureSodium();
    Signature print{};
    ::crypto_generichash(print.data(), print.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), nullptr, 0);
    return print;
}

} // namespace

CallCheck::Outcome CallCheck::Check(const stage::DatagramReading& reading, ReplayGuard::Clock::time_point now,
                                    std::string_view bytes) {
    // A user who set a key expects protection: a key file that cannot be used lets nothing through.
    if (m_unusable)
        return Outcome::KeyUnusable;
    if (!m_key) {
        if (m_showOnce && !m_seenUnsigned.FirstTime(fingerprint(bytes), now))
            return Outcome::Repeat;
        return Outcome::Show;
    }
    const Verification verification = VerifyDatagram(reading, *m_key);
    switch (verification.verdict) {
    case Verdict::Unsigned:
        return Outcome::Unsigned;
    case Verdict::BadSignature:
        return Outcome::BadSignature;
    case Verdict::Signed:
        break;
    }
    return m_seen.FirstTime(verification.signature, now) ? Outcome::Show : Outcome::Repeat;
}

} // namespace signing
