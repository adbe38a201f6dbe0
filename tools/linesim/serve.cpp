#include "linesim/serve.h"

#include "linesim/callmonitor.h"
#include "linesim/capiserver.h"
#include "linesim/cli.h"
#include "linesim/controlprotocol.h"
#include "linesim/controlserver.h"
#include "linesim/eventloop.h"
#include "linesim/linebox.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linesim {

namespace {

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The wall clock, so that a program on another host of the same machine can compare its own stamps with it.
// A message is traced just before it is written to its application, so the stamp is its sending time.
void printStampedLine(const std::string& line) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    printLine(line + " t_ns=" + std::to_string(ns));
}

} // namespace

int runServe(const ServeOptions& options) {
    BoxConfig config;
    config.controllers = options.controllers;
    config.channels = options.channels;
    config.responseTimeout = options.responseTimeout;
    if (!options.callerAudio.empty()) {
        std::string error;
        auto voice = loadWaveAsLine(options.callerAudio, error);
        if (!voice) {
            std::fprintf(stderr, "ringcast-linesim: %s\n", error.c_str());
            return kExitUsage;
        }
        config.voice = std::move(*voice);
    }
    if (!options.recordDir.empty()) {
        struct stat info {};
        if (::stat(options.recordDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "ringcast-linesim: --record-dir: %s is not a directory\n",
                         options.recordDir.c_str());
            return kExitUsage;
        }
        // Call numbers are used again once free, so the files are counted as well.
        config.keepReceived = [dir = options.recordDir, serial = 0](int call, const Bytes& voice,
                                                                    std::string& text) mutable {
            const std::string path =
                dir + "/call-" + std::to_string(call) + "-" + std::to_string(++serial) + ".wav";
            if (!writeWaveFromLine(path, voice, text))
                return false;
            text = path + " (" + std::to_string(voice.size()) + " samples)";
            return true;
        };
    }

    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    EventLoop loop;
    BoxIdentity identity;
    identity.controllers = options.controllers;
    identity.channels = options.channels;
    const TraceSink trace = options.traceTimes ? TraceSink(printStampedLine) : TraceSink(printLine);
    CapiServer capi(loop, identity, trace);
    LineBox box(config, loop, capi, trace);
    capi.attach(&box);
    box.refuseRegistrations(options.refuseRegistrations);
    ControlProtocol protocol(box, loop);
    ControlServer control(loop, protocol);
    CallMonitor monitor(loop, trace);

    std::string error;
    if (!capi.listen(options.capi, error) || !control.listen(options.control, error) ||
        (options.callMonitor && !monitor.listen(*options.callMonitor, error))) {
        std::fprintf(stderr, "ringcast-linesim: %s\n", error.c_str());
        if (signalFd >= 0)
            ::close(signalFd);
        return kExitUsage;
    }
    std::string listening =
        "listening capi=" + std::to_string(capi.port()) + " control=" + std::to_string(control.port());
    if (options.callMonitor) {
        listening += " callmonitor=" + std::to_string(monitor.port());
        box.observeCalls(&monitor);
        protocol.setCallMonitor(&monitor);
    }
    printLine(listening);

    if (signalFd >= 0) {
        loop.watch(signalFd, POLLIN, [&loop, signalFd](short) {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            loop.stop();
        });
    }
    loop.run();
    printLine("* stopped");
    if (signalFd >= 0) {
        loop.unwatch(signalFd);
        ::close(signalFd);
    }
    capi.attach(nullptr);
    box.observeCalls(nullptr);
    return kExitOk;
}

} // namespace linesim
