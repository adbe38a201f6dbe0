#pragma once
// The places where the CAPI call monitor meets the rest of the program. The library has no Qt: the program
// binds these small interfaces to its event loop (the server: a queued call into the GUI thread and a
// QTimer); tests bind them to a queue they drain themselves and a timer they tick by hand.
//
//   MainThreadPoster  "run this on the main thread, later" (stage/mainthread.h, with BlockingHandOver)
//   CapiTimer(Factory) a repeating timer whose ticks run on the main thread
//   CapiBinding        the CAPI library's operations, as the handler uses them (default: the system library)
//
// Message boxes go through SetCapiMessageBoxHandler (capimessagebox.h).
#include "stage/mainthread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace capi {

// The hand-over to the main thread is the program's general one; the call monitor uses it under these names.
using stage::BlockingHandOver;
using stage::MainThreadPoster;
using stage::WakeSignal;

// A repeating timer of the main thread.
class CapiTimer {
public:
    virtual ~CapiTimer() = default;
    // From now on calls onTick on the main thread once per interval; a running interval starts anew.
    virtual void Start(std::function<void()> onTick) = 0;
    // No tick until the next Start.
    virtual void Stop() = 0;
};

class CapiTimerFactory {
public:
    virtual ~CapiTimerFactory() = default;
    // A stopped timer with the given interval.
    virtual std::unique_ptr<CapiTimer> CreateTimer(int intervalMs) = 0;
};

// Returned by CapiBinding::WaitForSignal when the wake signal ended the wait.
inline constexpr std::uint32_t CapiWaitWoken = 0xFFFFFFFFu;

// How the link to a remote CAPI box is watched, so that a box that is gone or hangs does not leave the
// monitor deaf without a word. The library's connection gets TCP keep-alive: after Idle without traffic a
// probe every Interval; after Count unanswered probes (or data left unacknowledged for as long) the
// connection ends and the link counts as lost. A frame the box has begun and not finished within
// FrameTimeout ends the link as well. The defaults notice a dead link within about a minute. A registration
// that the box has not answered within RegisterTimeout fails (the box is taken as not there); a box answers
// one within milliseconds, and the activation waits for it on the main thread.
struct CapiLinkWatch {
    std::chrono::seconds Idle{30};
    std::chrono::seconds Interval{10};
    int Count = 3;
    std::chrono::milliseconds FrameTimeout{10000};
    std::chrono::milliseconds RegisterTimeout{3000};
};

// The CAPI library as the handler uses it. Everything but WaitForSignal and GetMessage is called on the main
// thread; those two only on the pump thread.
class CapiBinding {
public:
    virtual ~CapiBinding() = default;
    // Library state: 0 installed, 1 not loaded yet, 2 file not found, 3 not installed.
    virtual int State() = 0;
    virtual void Load() = 0;
    virtual std::string StateText(int state) = 0;
    virtual std::uint32_t Register(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnection,
                                   std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
                                   std::uint32_t* applId) = 0;
    virtual std::uint32_t Release(std::uint32_t applId) = 0;
    // The library copies the message (and a DATA_B3_REQ's block) before it returns.
    virtual std::uint32_t PutMessage(std::uint32_t applId, const std::uint8_t* message) = 0;
    // On 0, *message points to the next message at the start of a buffer of the library's that holds
    // *available octets; both stay valid until the application's next GetMessage. The first *received of
    // those octets (at most *available) came with this message; the rest are left over from earlier ones. A
    // library that cannot tell gives *received = *available.
    virtual std::uint32_t GetMessage(std::uint32_t applId, std::uint8_t** message, std::size_t* available,
                                     std::size_t* received) = 0;
    // Blocks until a message is queued for the application (0), the wait fails (a CAPI info value), or wake
    // is signalled (CapiWaitWoken).
    virtual std::uint32_t WaitForSignal(std::uint32_t applId, const WakeSignal& wake) = 0;
    // Watches the application's link as `watch` says; a library without a link to watch ignores it. Main
    // thread, right after a successful Register.
    virtual void WatchLink(std::uint32_t /*applId*/, const CapiLinkWatch& /*watch*/) {}
    // How long the next registrations may wait for an answer (main thread, before Register); a library
    // whose registration cannot hang ignores it.
    virtual void LimitRegistration(std::chrono::milliseconds /*limit*/) {}
    // True while the application's link is stuck: the box began a frame and has not finished it for a while,
    // or the link has been cut for that. Nothing can arrive on it any more. Any thread.
    virtual bool LinkStalled(std::uint32_t /*applId*/) { return false; }
};

// The system's CAPI library (the program's one CapiLibrary, see CpDLL.h). Its wait polls the application's
// connection together with the wake signal.
std::shared_ptr<CapiBinding> SystemCapiBinding();

// What the call monitor component is built with.
struct CapiSeams {
    std::shared_ptr<MainThreadPoster> MainThread; // required
    std::shared_ptr<CapiTimerFactory> Timers;     // required once a response delay is used
    std::shared_ptr<CapiBinding> Binding;         // null: SystemCapiBinding()
};

} // namespace capi
