#pragma once
// Running work on the program's main thread, without Qt. A worker thread (the CAPI pump, the client's UDP
// reader, later a router's call monitor or an MQTT receiver) never touches windows or application state
// itself: it hands its work to the main thread, where all logic runs one event at a time.
//
//   MainThreadPoster  "run this on the main thread, later" (must not block, must not run it inline). The
//                     programs use ui::QtMainThreadPoster (ui/mainthread.h); tests post into a queue they
//                     drain themselves.
//   BlockingHandOver  a worker hands one task over and waits until the main thread has done it; a stop
//                     drops what still waits, so a main thread that stops and joins the worker never
//                     deadlocks.
//   HandlerHandOver   a BlockingHandOver for a worker that reports through a struct of handlers.
//   WakeSignal        an eventfd that a worker's blocking poll includes, so a stop ends the wait at once.
//
// How a new source of events uses them:
//   - It takes a std::shared_ptr<MainThreadPoster> (the program passes a ui::QtMainThreadPoster made on the
//     main thread; a test passes its own) and keeps it for as long as its worker may post.
//   - Either the worker waits for each event to be handled (BlockingHandOver::RunAndWait, Stop() before the
//     join), or it keeps a queue of its own and posts one "take the next" task at a time (see the client's
//     UdpReceiver).
//   - A posted task holds only shared state of the source (a shared_ptr or weak_ptr to it), never a raw
//     pointer to an object that a stop may destroy, and checks on the main thread whether its work is still
//     wanted: the poster may run a task after the source has stopped. DropPending() on stop lets the poster
//     release what is still queued at once.
//   - The worker waits in poll() with a WakeSignal's descriptor; Stop signals it and joins the thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace stage {

// Queues a task for the program's main thread and returns at once. The task must run on the main thread, in
// the order posted; a poster may drop tasks it can no longer run (its event loop is gone). Post may be called
// from any thread.
class MainThreadPoster {
public:
    virtual ~MainThreadPoster() = default;
    virtual void Post(std::function<void()> task) = 0;
    // Main thread. Drops the tasks posted so far that have not started, where the poster can take them back
    // (a poster that cannot runs them later as usual, so every task must still check that it is wanted).
    virtual void DropPending() {}
};

// Hands work from a worker thread to the main thread and waits until the main thread has done it, one task at
// a time. Stop() (main thread) ends the hand-over: a task that is still waiting for the main thread when the
// stop begins, and every later one, is dropped (never run), and the worker's RunAndWait returns false at
// once. So a main thread that stops the worker and then waits for it can never deadlock on a delivery the
// worker is blocked in.
class BlockingHandOver {
public:
    explicit BlockingHandOver(std::shared_ptr<MainThreadPoster> poster);
    BlockingHandOver(const BlockingHandOver&) = delete;
    BlockingHandOver& operator=(const BlockingHandOver&) = delete;

    // Worker thread. True when the task ran to its end on the main thread; false when it was dropped, or
    // when the stop began while it was running (the worker must then not wait for it).
    bool RunAndWait(std::function<void()> task);
    // Main thread (any thread is safe). Idempotent.
    void Stop();
    bool Stopped() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;
    };
    std::shared_ptr<MainThreadPoster> m_poster;
    std::shared_ptr<Shared> m_shared;
};

// A worker's calls to its handlers (a struct of std::function members), each run on the main thread through a
// BlockingHandOver while the worker waits. A handler that is not set is skipped. The task holds only shared
// state: the handlers and its own copies of the values.
template <class Handlers> class HandlerHandOver {
public:
    HandlerHandOver(std::shared_ptr<const Handlers> handlers, std::shared_ptr<MainThreadPoster> poster)
        : m_handlers(std::move(handlers)), m_handOver(std::move(poster)) {}

    // Worker thread. False once the hand-over is stopped (as BlockingHandOver::RunAndWait), also for a
    // handler that is not set.
    template <class Handler, class... Values> bool Call(Handler Handlers::*handler, Values... values) {
        if (!Has(handler))
            return !m_handOver.Stopped();
        return m_handOver.RunAndWait(
            [h = m_handlers, handler, ... values = std::move(values)] { ((*h).*handler)(values...); });
    }
    // Whether the handler is set: a worker can spare itself the work of a value that nobody takes.
    template <class Handler> bool Has(Handler Handlers::*handler) const {
        return static_cast<bool>((*m_handlers).*handler);
    }
    // Main thread (any thread is safe). Idempotent.
    void Stop() { m_handOver.Stop(); }

private:
    std::shared_ptr<const Handlers> m_handlers;
    BlockingHandOver m_handOver;
};

// A wake-up that a blocking wait can include in its poll set (an eventfd), so a stop ends the wait at once
// without any periodic wake-ups.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void Signal();
    bool Signalled() const { return m_signalled.load(); }
    int Fd() const { return m_fd; }
    // Sleeps for the given time unless the signal comes first; true when signalled.
    bool SleepFor(std::chrono::milliseconds time) const;
    // For a wake-up that is used again and again (new work, not a stop): takes back every Signal() so far,
    // so the descriptor's poll waits again. Only the thread that polls calls it.
    void Drain();

private:
    int m_fd = -1;
    std::atomic<bool> m_signalled{false};
};

} // namespace stage
