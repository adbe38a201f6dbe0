#include "ui/mainthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace ringcast::ui {

QtMainThreadPoster::QtMainThreadPoster(QThread* thread) : m_context(new QObject) {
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
    QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
}

void QtMainThreadPoster::DropPending() {
    QCoreApplication::removePostedEvents(m_context, QEvent::MetaCall);
}

} // namespace ringcast::ui
