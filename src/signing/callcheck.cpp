#include "signing/callcheck.h"

#include "signing/sodium.h"

#include <sodium.h>

namespace signing {

void CallCheck::SetKey(const KeyFile& file) {
    std::lock_guard lock(m_mutex);
    const std::optional<Key> before = m_key;
    m_key.reset();
    m_unusable = file.status == KeyFile::Status::Bad;
    if (file.status == KeyFile::Status::Loaded)
        m_key = file.key;
    if (m_key != before) {
        m_seen = ReplayGuard();
        m_newlyShown.clear();
    }
}

bool CallCheck::HasKey() const {
    std::lock_guard lock(m_mutex);
    return m_key.has_value();
}

void CallCheck::SetShowOnce(bool once) {
    std::lock_guard lock(m_mutex);
    m_showOnce = once;
}

bool CallCheck::KeyUnusableNow() const {
    std::lock_guard lock(m_mutex);
    return m_unusable;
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
    std::lock_guard lock(m_mutex);
    return checkLocked(reading, now, bytes);
}

CallCheck::Outcome CallCheck::CheckArrival(std::string_view bytes, ReplayGuard::Clock::time_point now) {
    const stage::DatagramReading reading = stage::ReadDatagram(bytes);
    if (!reading.accepted)
        return Outcome::BadToken;
    std::lock_guard lock(m_mutex);
    return checkLocked(reading, now, bytes);
}

CallCheck::Outcome CallCheck::checkLocked(const stage::DatagramReading& reading,
                                          ReplayGuard::Clock::time_point now, std::string_view bytes) {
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
    if (!m_seen.FirstTime(verification.signature, now))
        return Outcome::Repeat;
    m_newlyShown.push_back({verification.signature, now});
    if (m_newlyShown.size() > ReplayGuard::DefaultCapacity)
        m_newlyShown.pop_front();
    return Outcome::Show;
}

std::vector<CallCheck::Shown> CallCheck::TakeNewlyShown() {
    std::lock_guard lock(m_mutex);
    std::vector<Shown> taken(m_newlyShown.begin(), m_newlyShown.end());
    m_newlyShown.clear();
    return taken;
}

void CallCheck::RememberShown(const Shown& shown) {
    std::lock_guard lock(m_mutex);
    if (m_key)
        (void)m_seen.FirstTime(shown.signature, shown.at);
}

} // namespace signing
