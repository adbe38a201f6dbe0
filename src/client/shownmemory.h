#pragma once
// The memory of shown signed calls that outlasts the program: kept in the journal, so a recorded call that
// someone sends again after the client restarted, while its token is still valid, is not shown twice.
#include "journal/journal.h"
#include "signing/callcheck.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace ringcast::client {

// The two clocks at one moment: the check runs on a steady clock, the journal keeps wall-clock times.
struct ClockPair {
    signing::ReplayGuard::Clock::time_point steady;
    std::int64_t wallMs;

    static ClockPair Now();
};

class ShownMemory {
public:
    // Hands the journal's shown calls that are still within their time to the check (which must hold its
    // key already). Empty on success, else the journal's sentence.
    std::string restore(signing::CallCheck& check, journal::Journal& store, ClockPair now);

    // Writes the calls the check has shown since the last time into the journal. What a journal held by
    // another program does not take waits for the next time (as long as it would matter, and at most as many
    // as the journal keeps); a broken journal costs only this memory, the calls are still checked while the
    // program runs. Empty on success, else the journal's sentence.
    std::string save(signing::CallCheck& check, journal::Journal& store, ClockPair now);

    std::size_t waiting() const { return m_waiting.size(); }

private:
    std::deque<journal::Seen> m_waiting; // oldest first
};

} // namespace ringcast::client
