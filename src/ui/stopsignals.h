#pragma once
// SIGTERM and SIGINT (systemctl stop, Ctrl-C) end a program the way closing its main window does, so the
// CAPI application is released and the window positions are saved; a second signal ends it at once.
#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

namespace ringcast::ui {

// The signal handler only writes the signal's number into a pipe (the one thing it may safely do); the
// pipe's read end wakes the event loop of the thread that created this object, which then runs onStop once
// with the signal's name ("SIGTERM" or "SIGINT"). From the first signal on, another SIGTERM or SIGINT ends
// the program at once with the system's default action, whatever it is busy with. One per program.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void(const QString& signalName)> onStop, QObject* parent = nullptr);
    ~StopSignals() override; // the system's default handling again

private:
    void readSignal();

    std::function<void(const QString&)> m_onStop;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace ringcast::ui
