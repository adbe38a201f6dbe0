#pragma once
// stage::Timer as a single-shot QTimer of the main thread.
#include "stage/timer.h"

#include <QTimer>

namespace ringcast::ui {

class QtTimer : public stage::Timer {
public:
    QtTimer();
    void start(std::chrono::milliseconds delay, std::function<void()> due) override;
    void stop() override;

private:
    QTimer m_timer;
    std::function<void()> m_due;
};

} // namespace ringcast::ui
