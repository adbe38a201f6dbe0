#pragma once
// Desktop notifications: the freedesktop.org notification service on the session's D-Bus. A client in the
// "Fenster" mode never touches D-Bus.
#include "client/callnotice.h"

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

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

class DesktopNotifier : public QObject, public CallNotifier {
    Q_OBJECT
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

    // The key of the action that opens the call list, offered where the service shows actions.
    static inline const QString OpenJournalAction = QStringLiteral("anrufliste");
    // Notifications of ours that may still be on the screen and so may still have their action invoked;
    // the oldest are forgotten beyond this many (they have long expired by then).
    static constexpr std::size_t RememberedNotices = 64;

    // The session bus, timed by the steady clock.
    DesktopNotifier();
    // Tests: no signals are listened to; they hand them to actionInvoked and notificationClosed themselves.
    DesktopNotifier(Clock clock, BusCall call);

    Outcome notify(const CallNotice& notice) override;
    // What the action "Anrufliste öffnen" does.
    void setOnOpenJournal(std::function<void()> open) { m_openJournal = std::move(open); }

public slots:
    // The service's signals. Only the owner of the service's name can send them (the bus names the sender
    // and the connection is bound to that name), and only notifications of ours count: another program's
    // notification with the same key opens nothing.
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

private:
    Outcome ask(const CallNotice& notice);
    void remember(uint id);
    // Starts listening to the service's signals, once, the first time an action is offered; whether they
    // reach us.
    bool listen();

    Clock m_clock;
    BusCall m_call;
    // Asked once per service: whether it reads the body as markup, in which case the body is escaped so that
    // it shows exactly the text that came with the call.
    bool m_capabilitiesKnown = false;
    bool m_bodyMarkup = false;
    // Whether the service shows actions; whether this notifier listens on the session bus at all (not in the
    // tests) and already does.
    bool m_actions = false;
    bool m_listenOnBus = false;
    bool m_listening = false;
    // The ids the service gave our notifications, oldest first.
    std::vector<uint> m_ours;
    std::function<void()> m_openJournal;
    // Set after a call ran into the time limit: until then the service is not asked, and this is the reason.
    std::optional<std::chrono::steady_clock::time_point> m_quietUntil;
    QString m_quietProblem;
};

} // namespace ringcast::client
