#pragma once
// How many calls the extension announces when the telephone system rings far more often than people call
// (a dialler or a scanner that found the line, a loop in the telephone system). Each caller may ring a few
// times in a row, everyone together a few dozen times; past that a call still rings here as before, it is
// only not announced, and the calls that were not are counted so the user learns of the flood in one line.
// One caller's flood takes nothing from the others: a genuine call from someone else is still announced.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace sip {

class CallBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        double perCallerBurst = 5;                      // calls of one caller (withheld counts as one caller)
        std::chrono::milliseconds perCallerEach{20000}; // then one more per this time
        double allBurst = 20;                           // calls of everyone together
        std::chrono::milliseconds allEach{6000};        // then one more per this time
        std::size_t callers = 512;                      // callers remembered; the fullest are forgotten first
    };

    CallBudget() = default;
    explicit CallBudget(Limits limits) : m_limits(limits) {}

    // True when a call from this caller (its number, empty when withheld) may be announced now; it then
    // counts against the caller's and everyone's share.
    bool Take(const std::string& caller, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    static void Refill(Bucket& bucket, double burst, std::chrono::milliseconds each, Clock::time_point now);
    Bucket& CallerBucket(const std::string& caller, Clock::time_point now);

    Limits m_limits;
    std::map<std::string, Bucket> m_callers;
    Bucket m_all{-1, {}};
};

} // namespace sip
