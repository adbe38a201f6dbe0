#pragma once
// Desktop notifications: the freedesktop.org notification service on the session's D-Bus. A client in the
// "Fenster" mode never touches D-Bus.
#include "client/callnotice.h"

#include <QString>

namespace ringcast::client {

// What announces a call on the desktop; tests put a fake in its place.
class CallNotifier {
public:
    struct Outcome {
        bool shown = false;
        // Why it was not shown, a German phrase for the log ("kein Mitteilungsdienst vorhanden").
        QString problem;
    };
    virtual ~CallNotifier() = default;
    virtual Outcome notify(const CallNotice& notice) = 0;
};

class DesktopNotifier : public CallNotifier {
public:
    // The longest a call waits for the service's answer. A service that is started on demand answers its
    // first notification after it has come up, which takes a moment; one that hangs costs this once per call.
    static constexpr int AnswerTimeoutMs = 2000;

    Outcome notify(const CallNotice& notice) override;

private:
    // Asked once per service: whether it reads the body as markup, in which case the body is escaped so that
    // it shows exactly the text that came with the call.
    bool m_capabilitiesKnown = false;
    bool m_bodyMarkup = false;
};

} // namespace ringcast::client
