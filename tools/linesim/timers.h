#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace linesim {

using TimerId = std::uint64_t;

// One-shot timers of the box's event loop; tests drive a manual implementation instead of waiting.
class Timers {
public:
    virtual ~Timers() = default;
    // Never returns 0, so 0 can mean "no timer".
    virtual TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Cancelling an unknown or expired timer does nothing.
    virtual void cancelTimer(TimerId id) = 0;
};

} // namespace linesim
