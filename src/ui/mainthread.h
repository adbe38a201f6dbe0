#pragma once
// The programs' one way to run work on the main (GUI) thread from a worker thread: the Qt side of
// stage::MainThreadPoster (stage/mainthread.h says how a new source of events uses it). Both the server's
// CAPI monitor and the client's UDP receiver post through it.
#include "stage/mainthread.h"

#include <functional>

class QThread;

namespace ringcast::ui {

// Posts tasks as queued calls to a private context object of its own, never to a window: a posted call then
// meets no event filter of the program's windows on its way (ThreadSanitizer cannot see Qt's locking and
// would report the filters' look at the event as a race), and DropPending can take back exactly the
// poster's own tasks. Tasks run in the order posted, on the thread given (null: the thread that makes the
// poster). Tasks posted after the poster is gone, or while that thread's event loop no longer runs, are
// dropped.
class QtMainThreadPoster : public stage::MainThreadPoster {
public:
    explicit QtMainThreadPoster(QThread* thread = nullptr);
    ~QtMainThreadPoster() override;
    QtMainThreadPoster(const QtMainThreadPoster&) = delete;
    QtMainThreadPoster& operator=(const QtMainThreadPoster&) = delete;

    // Any thread.
    void Post(std::function<void()> task) override;
    // Takes back every task posted so far that has not started yet; they never run.
    void DropPending() override;

private:
    struct Context;
    Context* m_context;
};

} // namespace ringcast::ui
