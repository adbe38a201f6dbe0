#pragma once
// What the options window and the call popup need from the main window: its log pane and its debug switch.
#include <QString>

#include <functional>

namespace ringcast::client {

struct LogSink {
    std::function<void(const QString&)> loggen;
    std::function<bool()> debugMode;

    void log(const QString& text) const {
        if (loggen)
            loggen(text);
    }
    bool debug() const { return debugMode && debugMode(); }
};

} // namespace ringcast::client
