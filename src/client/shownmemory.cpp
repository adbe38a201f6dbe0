#include "client/shownmemory.h"

#include <algorithm>

namespace ringcast::client {

namespace {

using signing::ReplayGuard;

std::int64_t millisecondsOf(ReplayGuard::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

ClockPair ClockPair::Now() {
    return {ReplayGuard::Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()};
}

std::string RestoreShown(signing::CallCheck& check, journal::Journal& store, ClockPair now) {
    journal::SeenResult loaded = store.LoadSeen(now.wallMs);
    if (!loaded)
        return loaded.error;
    // The check forgets in the order it was told: the one that runs out first goes first.
    std::sort(loaded.seen.begin(), loaded.seen.end(),
              [](const journal::Seen& a, const journal::Seen& b) { return a.untilMs < b.untilMs; });
    const std::int64_t window = ReplayGuard::DefaultWindow.count();
    for (const journal::Seen& seen : loaded.seen) {
        // A wall clock set back by the user must not make a call unforgettable: never longer than a window.
        const std::int64_t left = std::clamp<std::int64_t>(seen.untilMs - now.wallMs, 0, window);
        check.RememberShown({seen.print, now.steady - std::chrono::milliseconds(window - left)});
    }
    return {};
}

std::string SaveShown(signing::CallCheck& check, journal::Journal& store, ClockPair now) {
    std::string problem;
    for (const signing::CallCheck::Shown& shown : check.TakeNewlyShown()) {
        const std::int64_t until =
            now.wallMs + ReplayGuard::DefaultWindow.count() - millisecondsOf(now.steady - shown.at);
        const journal::Result kept = store.RememberSeen(shown.signature, until, now.wallMs);
        if (!kept && problem.empty())
            problem = kept.error;
    }
    return problem;
}

} // namespace ringcast::client
