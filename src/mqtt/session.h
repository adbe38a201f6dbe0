#pragma once
// Internal: one run of a connection to the broker, shared by the publisher and the subscriber. A worker
// thread of its own makes a fresh libmosquitto client for each attempt, drives its I/O itself (a poll on the
// client's socket and a wake-up of ours, then the library's read, write and housekeeping steps) and waits
// between attempts (1 s doubling to 60 s by default, also after a refused login), so the library
// never reconnects on its own and never ends its thread behind our back (it gives up for good on a TLS or
// name lookup failure). All of the library's callbacks run on that worker.
//
// A session that limits what it takes in (IncomingPacketLimit) speaks MQTT 5, so that it can ask the broker
// not to send it anything longer: libmosquitto reads every packet whole before anyone may look at its size.
// A broker that knows only MQTT 3.1.1 refuses such a connection with "unacceptable protocol version"; the
// session then tries again at once with 3.1.1 and stays with it for the rest of its run.
//
// The run is owned by shared pointers: the worker keeps it alive for as long as it runs, so the callbacks'
// user data is never a dangling pointer; what goes to the main thread holds shared state only and checks on
// the main thread that the run is still wanted.
#include "mqtt/settings.h"
#include "mqtt/status.h"
#include "stage/mainthread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace mqtt::detail {

// libmosquitto's global set-up, once per process, safe from any thread.
void EnsureLibrary();

class Session {
public:
    Session(std::shared_ptr<stage::MainThreadPoster> poster, std::shared_ptr<const Handlers> handlers,
            BrokerSettings settings);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Main thread. Starts the worker; a settings error is reported as Refused at once and nothing runs.
    static void Launch(const std::shared_ptr<Session>& session, const std::string& settingsError);
    // Main thread. No handler runs after it returns. Waits a moment for the worker to say goodbye to the
    // broker, then leaves it to end on its own (it owns what it uses).
    void Stop();
    bool Running() const { return !m_finished.load(); }

    // Any thread: runs task on the main thread unless the run has been stopped by then.
    void PostToMain(std::function<void()> task);
    void PostDebug(std::string text);
    void PostLost(std::size_t count, LossReason why);

    // Any thread: ends the worker's current wait for the socket at once, so work the main thread just queued
    // (a call to publish, a stop) is taken up without delay.
    void Wake();

    // How long a loop round waits for the socket when nothing wakes it: the library's keep-alive and
    // retries need a round now and then.
    static constexpr std::chrono::milliseconds LoopWait{1000};

protected:
    // The longest packet the broker may send us (0: no limit, and MQTT 3.1.1). Fixed for the session's life.
    virtual std::uint32_t IncomingPacketLimit() const { return 0; }
    // Worker thread, about once a LoopWait and after every loop round, whether connected or not (also while
    // waiting before the next attempt): time-driven work such as telling the end of a burst of losses.
    virtual void Tick() {}
    // Worker thread, with the client of the current attempt.
    virtual void Configure(mosquitto*) {}
    virtual void Connected(mosquitto*) {}
    virtual void Round(mosquitto*) {} // after every loop round while connected
    virtual void Published(int) {}
    virtual void Message(const mosquitto_message&) {}
    virtual void Disconnected() {}
    virtual void LastWords(mosquitto*) {} // connected, the stop has begun

    bool Stopping() const { return m_stopping.load(); }
    const BrokerSettings& Settings() const { return m_settings; }

private:
    struct Attempt;
    void Work();
    void OneConnection(Attempt& attempt);
    // Starts the connection of an attempt; a libmosquitto result code.
    int Connect(mosquitto* client, bool mqtt5);
    void Report(stage::LinkState kind, std::string reason);
    bool WaitBeforeRetry(std::chrono::milliseconds wait);
    // One round of the client's I/O: waits for its socket or Wake() at most timeout, then reads, writes
    // and does the library's housekeeping. A libmosquitto result code.
    int LoopRound(mosquitto* client, std::chrono::milliseconds timeout);

    static void onConnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const Handlers> m_handlers;
    std::shared_ptr<std::atomic<bool>> m_active;
    BrokerSettings m_settings;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
    stage::WakeSignal m_wake; // for LoopRound's poll; every Wake() is seen by the next round at the latest

    // Worker only.
    int m_connack = -1;
    std::string m_lastLibraryError;
    enum class Shown { Nothing, Up, Refused, Lost } m_shown = Shown::Nothing;
    bool m_everConnected = false;
    bool m_onlyMqtt311 = false; // the broker refused MQTT 5
};

// The run a publisher or subscriber holds: stopped (at once, see Stop()) and let go, or whether it runs.
template <typename Run> void StopRun(std::shared_ptr<Run>& run) {
    if (!run)
        return;
    run->Stop();
    run.reset();
}
template <typename Run> bool RunRunning(const std::shared_ptr<Run>& run) {
    return run && run->Running();
}

} // namespace mqtt::detail
