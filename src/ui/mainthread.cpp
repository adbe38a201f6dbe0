#include "ui/mainthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <deque>
#include <mutex>

namespace ringcast::ui {

// The tasks wait here, under a mutex of our own, and each queued call only says "take the next one". Qt's
// posted-event queue locks in a way ThreadSanitizer cannot see; a task handed through it would count as a
// race between the worker that built it and the main thread that runs it.
struct QtMainThreadPoster::Context : QObject {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks; // guarded by mutex

    void runNext() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (tasks.empty())
                return; // taken back by DropPending
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
};

QtMainThreadPoster::QtMainThreadPoster(QThread* thread) : m_context(new Context) {
    if (thread)
        m_context->moveToThread(thread);
}

QtMainThreadPoster::~QtMainThreadPoster() {
    // The context belongs to its thread; if the last owner lets go elsewhere, that thread deletes it.
    if (QThread::currentThread() == m_context->thread())
        delete m_context;
    else
        m_context->deleteLater();
}

void QtMainThreadPoster::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_context->mutex);
        m_context->tasks.push_back(std::move(task));
    }
    // One call per task, each taking the oldest: the tasks run in the order posted.
    QMetaObject::invokeMethod(m_context, &Context::runNext, Qt::QueuedConnection);
}

void QtMainThreadPoster::DropPending() {
    // The calls first: a task posted meanwhile then has its call still to come, never a task without a call.
    QCoreApplication::removePostedEvents(m_context, QEvent::MetaCall);
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_context->mutex);
    dropped.swap(m_context->tasks);
}

} // namespace ringcast::ui
