#include "ui/qttimer.h"

namespace ringcast::ui {

QtTimer::QtTimer() {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // A copy: what is due may start the timer again, which replaces m_due.
        std::function<void()> due = m_due;
        if (due)
            due();
    });
}

void QtTimer::start(std::chrono::milliseconds delay, std::function<void()> due) {
    m_due = std::move(due);
    m_timer.start(delay);
}

void QtTimer::stop() {
    m_timer.stop();
    m_due = nullptr;
}

} // namespace ringcast::ui
