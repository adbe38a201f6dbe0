#pragma once
// Binds the call monitor's seams to Qt: tasks from the CAPI pump thread are queued into the GUI thread's
// event loop (through the programs' ui::QtMainThreadPoster), the response timer is a QTimer, and the CAPI
// side's message boxes are real message boxes.
#include "capi/CapiSeams.h"

#include <memory>

namespace ringcast::server {

class QtCapiTimerFactory : public capi::CapiTimerFactory {
public:
    std::unique_ptr<capi::CapiTimer> CreateTimer(int intervalMs) override;
};

// The seams for a component living in the GUI thread; binding null means the system's CAPI library.
capi::CapiSeams QtCapiSeams(std::shared_ptr<capi::CapiBinding> binding = nullptr);

// Shows the CAPI side's message boxes through the program's message box (modal, with the program title).
void ShowCapiBoxesAsMessageBoxes();

} // namespace ringcast::server
