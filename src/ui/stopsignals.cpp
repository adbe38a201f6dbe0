#include "ui/stopsignals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ringcast::ui {
namespace {

int g_pipe[2] = {-1, -1};
// Lock-free, so safe in a handler; an exchange, because the two signals may be handled at the same time on
// two threads of the program, and exactly one of them must be the first.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

const int StopSignalNumbers[] = {SIGTERM, SIGINT};

extern "C" void onStopSignal(int number) {
    if (g_received.exchange(number) != 0) {
        // The program is already ending, or hangs while it should: end it now, as without this handler.
        // The signal is blocked while its handler runs, so it is delivered with the default action as
        // soon as the handler returns.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(std::function<void(const QString&)> onStop, QObject* parent)
    : QObject(parent), m_onStop(std::move(onStop)) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // without the pipe the signals keep their default action: the program still ends
    g_received = 0;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // The two never interrupt each other's handler, so the second one always sees the first.
    sigemptyset(&action.sa_mask);
    for (int number : StopSignalNumbers)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (int number : StopSignalNumbers)
        ::sigaction(number, &action, nullptr);
}

StopSignals::~StopSignals() {
    if (m_notifier == nullptr)
        return;
    for (int number : StopSignalNumbers)
        ::signal(number, SIG_DFL);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::readSignal() {
    unsigned char number = 0;
    if (::read(g_pipe[0], &number, 1) != 1)
        return;
    m_notifier->setEnabled(false); // once: a second signal is the handler's business
    const QString name = number == SIGTERM  ? QStringLiteral("SIGTERM")
                         : number == SIGINT ? QStringLiteral("SIGINT")
                                            : QString::number(number);
    if (m_onStop)
        m_onStop(name);
}

} // namespace ringcast::ui

#include "moc_stopsignals.cpp"
