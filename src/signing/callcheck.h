#pragma once
// The receiving side's decision on a call datagram: shown, or dropped because its token is not accepted, or
// because a key is set and the datagram does not prove it came from a holder of that key, or came before.
//
// One CallCheck may be used from several threads: the receiver checks each datagram on its reading thread as
// it arrives, before it may wait for the window, while the window's thread sets the key.
#include "signing/key.h"
#include "signing/replayguard.h"
#include "signing/signature.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace signing {

class CallCheck {
public:
    enum class Outcome {
        Show,         // no key is set, or the signature matches and the datagram is new
        BadToken,     // the token is missing or its time lies outside the tolerance (CheckArrival only)
        Unsigned,     // a key is set and the datagram carries no signature
        BadSignature, // a key is set and the signature does not match
        Repeat,       // a key is set and this signed datagram was shown before
        KeyUnusable,  // the key file cannot be used: nothing is shown until it is mended or removed
    };

    // A signed datagram that was shown, for a memory that outlasts the program.
    struct Shown {
        Signature signature;
        ReplayGuard::Clock::time_point at;
    };

    // Takes the state of the key file: Missing means no key (every accepted datagram is shown), Loaded
    // checks signatures, Bad fails closed. A new key forgets the signatures seen under the old one.
    void SetKey(const KeyFile& file);
    bool HasKey() const;
    // Also shows an unsigned datagram only once (by its exact bytes within the token window): on when the
    // same call can come two ways (broadcast and broker). Off, the default, every accepted datagram is shown
    // as it always was.
    void SetShowOnce(bool once);
    bool KeyUnusableNow() const;

    // reading: what stage::ReadDatagram gave, with accepted true; bytes: the datagram as received.
    Outcome Check(const stage::DatagramReading& reading, ReplayGuard::Clock::time_point now,
                  std::string_view bytes = {});
    // Reads the datagram and checks it in one step, as it arrives.
    Outcome CheckArrival(std::string_view bytes, ReplayGuard::Clock::time_point now);

    // The signed datagrams shown since the last call, oldest first (at most ReplayGuard::DefaultCapacity), so
    // that the caller can keep them beyond a restart.
    std::vector<Shown> TakeNewlyShown();
    // Remembers a signature shown before this program started (call in the order they were shown, before
    // any datagram is checked); ignored without a key. A replay of it is a Repeat until its time runs out.
    void RememberShown(const Shown& shown);

private:
    Outcome checkLocked(const stage::DatagramReading& reading, ReplayGuard::Clock::time_point now,
                        std::string_view bytes);

    mutable std::mutex m_mutex;
    std::optional<Key> m_key;
    bool m_unusable = false;
    bool m_showOnce = false;
    ReplayGuard m_seen;
    ReplayGuard m_seenUnsigned;
    std::deque<Shown> m_newlyShown;
};

} // namespace signing
