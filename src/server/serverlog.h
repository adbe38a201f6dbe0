#pragma once
// What the options and phone book windows need from the main window: its log and its debug switch.
#include "stage/version.h"

#include <QString>

namespace ringcast::server {

class ServerLog {
public:
    virtual ~ServerLog() = default;
    virtual void loggen(const QString& text) = 0;
    virtual bool debugOn() const = 0;
};

// The caption of every server window and the program title in the about window.
inline const QString ServerCaption = QStringLiteral(" Ringcast Server V" RINGCAST_VERSION);
inline const QString ServerTitle = QStringLiteral("Ringcast Server V" RINGCAST_VERSION);

} // namespace ringcast::server
