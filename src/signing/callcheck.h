#pragma once
// The receiving side's decision on a call datagram whose token was accepted: shown, or dropped because a
// key is set and the datagram does not prove it came from a holder of that key, or came before.
#include "signing/key.h"
#include "signing/replayguard.h"
#include "signing/signature.h"

#include <optional>

namespace signing {

class CallCheck {
public:
    enum class Outcome {
        Show,         // no key is set, or the signature matches and the datagram is new
        Unsigned,     // a key is set and the datagram carries no signature
        BadSignature, // a key is set and the signature does not match
        Repeat,       // a key is set and this signed datagram was shown before
        KeyUnusable,  // the key file cannot be used: nothing is shown until it is mended or removed
    };

    // Takes the state of the key file: Missing means no key (every accepted datagram is shown), Loaded
    // checks signatures, Bad fails closed. A new key forgets the signatures seen under the old one.
    void SetKey(const KeyFile& file);
    bool HasKey() const { return m_key.has_value(); }
    // Also shows an unsigned datagram only once (by its exact bytes within the token window): on when the
    // same call can come two ways (broadcast and broker). Off, the default, every accepted datagram is shown
    // as it always was.
    void SetShowOnce(bool once) { m_showOnce = once; }
    bool KeyUnusableNow() const { return m_unusable; }

    // reading: what stage::ReadDatagram gave, with accepted true; bytes: the datagram as received.
    Outcome Check(const stage::DatagramReading& reading, ReplayGuard::Clock::time_point now,
                  std::string_view bytes = {});

private:
    std::optional<Key> m_key;
    bool m_unusable = false;
    bool m_showOnce = false;
    ReplayGuard m_seen;
    ReplayGuard m_seenUnsigned;
};

} // namespace signing
