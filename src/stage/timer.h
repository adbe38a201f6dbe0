#pragma once
// A single-shot timer on the main thread, for the Qt-free parts that must try something again later (a CAPI
// activation, a held journal). The programs use a QTimer (ui::QtTimer); tests put in their own to see each
// wait and run what is due when they choose.
#include <chrono>
#include <functional>

namespace stage {

class Timer {
public:
    virtual ~Timer() = default;
    // Runs due once after delay, on the main thread; a new start replaces a pending one.
    virtual void start(std::chrono::milliseconds delay, std::function<void()> due) = 0;
    virtual void stop() = 0;
};

} // namespace stage
