#pragma once
#include "linesim/net.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace linesim {

struct ServeOptions {
    Endpoint capi{"127.0.0.1", 5031};
    Endpoint control{"127.0.0.1", 5032};
    std::optional<Endpoint> callMonitor; // where call-monitor clients connect; none when empty
    unsigned channels = 2;
    unsigned controllers = 1;
    std::string callerAudio; // WAV file; a tone when empty
    std::string recordDir; // where what applications send on a call is written as WAV files; none when empty
    std::chrono::milliseconds responseTimeout{4000};
    std::uint16_t refuseRegistrations = 0; // CAPI error every registration gets; 0 accepts them
    bool traceTimes = false;               // end each trace line with " t_ns=" and CLOCK_REALTIME
};

// Runs the box in the foreground until SIGINT or SIGTERM. Prints "listening capi=P control=P" first (with
// " callmonitor=P" added when it listens for call-monitor clients), then the trace, one flushed line at a
// time, on standard output.
int runServe(const ServeOptions& options);

} // namespace linesim
