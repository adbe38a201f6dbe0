#include "capi/capimessagebox.h"

#include <cstdio>
#include <mutex>

namespace capi {

namespace {

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

CapiMessageBoxHandler& Handler() {
    static CapiMessageBoxHandler handler;
    return handler;
}

} // namespace

void SetCapiMessageBoxHandler(CapiMessageBoxHandler handler) {
    std::lock_guard lock(HandlerMutex());
    Handler() = std::move(handler);
}

void ShowCapiMessageBox(CapiBoxIcon icon, const std::string& text) {
    CapiMessageBoxHandler handler;
    {
        // Copy under the lock and call outside it: the handler may run a nested event loop for a long time.
        std::lock_guard lock(HandlerMutex());
        handler = Handler();
    }
    if (handler) {
        handler(icon, text);
        return;
    }
    const char* kind = icon == CapiBoxIcon::Error     ? "Fehler"
                       : icon == CapiBoxIcon::Warning ? "Warnung"
                                                      : "Info";
    std::fprintf(stderr, "[%s] %s\n", kind, text.c_str());
}

} // namespace capi
