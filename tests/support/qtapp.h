#pragma once
// One application object for a widget test program, created on first use (header only, so the support
// library itself needs no Qt).
#include "ui/errorreport.h"

namespace testsupport {

inline ringcast::ui::ErrorReportingApplication& TestApplication() {
    static int argc = 1;
    static char name[] = "ringcast-test";
    static char* argv[] = {name, nullptr};
    static auto* app = new ringcast::ui::ErrorReportingApplication(argc, argv);
    return *app;
}

} // namespace testsupport
