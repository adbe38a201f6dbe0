#pragma once
// The memory of shown signed calls that outlasts the program: kept in the journal, so a recorded call that
// someone sends again after the client restarted, while its token is still valid, is not shown twice.
#include "journal/journal.h"
#include "signing/callcheck.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ringcast::client {

// The two clocks at one moment: the check runs on a steady clock, the journal keeps wall-clock times.
struct ClockPair {
    signing::ReplayGuard::Clock::time_point steady;
    std::int64_t wallMs;

    static ClockPair Now();
};

// Hands the journal's shown calls that are still within their time to the check (which must hold its key
// already). Empty on success, else the journal's sentence.
std::string RestoreShown(signing::CallCheck& check, journal::Journal& store, ClockPair now);

// Writes the calls the check has shown since the last time into the journal. A journal that is busy or
// broken costs only this memory (the calls are still checked while the program runs); empty on success,
// else the journal's sentence.
std::string SaveShown(signing::CallCheck& check, journal::Journal& store, ClockPair now);

} // namespace ringcast::client
