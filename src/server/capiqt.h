#pragma once
// Binds the call monitor's seams to Qt: tasks from the CAPI pump thread are queued into the GUI thread's
// event loop, the response timer is a QTimer, and the CAPI side's message boxes are real message boxes.
#include "capi/CapiSeams.h"

#include <QObject>
#include <QPointer>
#include <memory>

namespace ringcast::server {

// Posts tasks to the thread that created it (the GUI thread). Tasks posted after the poster is gone, or
// while the event loop no longer runs, are dropped; the hand-over in the CAPI library copes with that.
class QtMainThreadPoster : public capi::MainThreadPoster {
public:
    QtMainThreadPoster();
    ~QtMainThreadPoster() override;
    void Post(std::function<void()> task) override;

private:
    QObject* m_context;
};

class QtCapiTimerFactory : public capi::CapiTimerFactory {
public:
    std::unique_ptr<capi::CapiTimer> CreateTimer(int intervalMs) override;
};

// The seams for a component living in the GUI thread; binding null means the system's CAPI library.
capi::CapiSeams QtCapiSeams(std::shared_ptr<capi::CapiBinding> binding = nullptr);

// Shows the CAPI side's message boxes through the program's message box (modal, with the program title).
void ShowCapiBoxesAsMessageBoxes();

} // namespace ringcast::server
