#pragma once
// Desktop notifications: the freedesktop.org notification service on the session's D-Bus. A client in the
// "Fenster" mode never touches D-Bus.
#include "client/callnotice.h"

#include <QDBusMessage>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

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
    // first notification after it has come up, which takes a moment.
    static constexpr int AnswerTimeoutMs = 2000;
    // A service that let a call wait that long is left alone for this long: the calls meanwhile go to their
    // popups at once with the same reason, instead of each waiting for a service that hangs. The first call
    // after it asks the service again.
    static constexpr std::chrono::seconds HoldOff{60};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // One method call to the service and its answer: the reply, or an error message in its place.
    using BusCall = std::function<QDBusMessage(const QDBusMessage&)>;

    // The session bus, timed by the steady clock.
    DesktopNotifier();
    DesktopNotifier(Clock clock, BusCall call);

    Outcome notify(const CallNotice& notice) override;

private:
    Outcome ask(const CallNotice& notice);

    Clock m_clock;
    BusCall m_call;
    // Asked once per service: whether it reads the body as markup, in which case the body is escaped so that
    // it shows exactly the text that came with the call.
    bool m_capabilitiesKnown = false;
    bool m_bodyMarkup = false;
    // Set after a call ran into the time limit: until then the service is not asked, and this is the reason.
    std::optional<std::chrono::steady_clock::time_point> m_quietUntil;
    QString m_quietProblem;
};

} // namespace ringcast::client
