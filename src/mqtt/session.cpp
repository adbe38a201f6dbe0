#include "mqtt/session.h"

#include "stage/hostport.h"
#include "stage/reconnect.h"
#include "stage/text.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace mqtt::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int KeepAliveSeconds = 60;
// After a stop: time for the last words and the DISCONNECT to leave, and for Stop() to wait for them.
constexpr auto GoodbyeTime = 100ms;
// How long Stop() waits for the worker before leaving it to end on its own.
constexpr auto StopWait = 150ms;

// The refusal of a CONNACK: MQTT 3.1.1's codes 1-5 and MQTT 5's reason codes from 128 on.
std::string ConnackText(int code) {
    switch (code) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return "Der Broker unterstützt die Protokollversion nicht";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID:
        return "Der Broker lehnt die Client-ID ab";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE:
        return "Der Broker ist nicht verfügbar";
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return "Benutzername oder Passwort falsch";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED:
        return "Nicht berechtigt (Benutzername oder Passwort falsch, oder keine Anmeldung erlaubt)";
    case MQTT_RC_SERVER_BUSY:
        return "Der Broker ist überlastet";
    case MQTT_RC_BANNED:
        return "Der Broker hat diesen Client gesperrt";
    default:
        return code >= 128 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
    }
}

// The reason for a failed library call: errno is read right after the call, before anything else runs.
std::string ErrorText(int rc, int savedErrno, const std::string& libraryError) {
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return savedErrno != 0 ? std::strerror(savedErrno) : "Verbindungsfehler";
    case MOSQ_ERR_CONN_LOST:
        return "Die Verbindung zum Broker ist abgebrochen";
    case MOSQ_ERR_NO_CONN:
        return "Keine Verbindung zum Broker";
    case MOSQ_ERR_EAI:
        return "Der Name des Brokers wurde nicht gefunden";
    case MOSQ_ERR_KEEPALIVE:
        return "Der Broker antwortet nicht mehr";
    case MOSQ_ERR_PROTOCOL:
        return "Protokollfehler";
    case MOSQ_ERR_TLS:
        return "TLS-Fehler" + (libraryError.empty() ? std::string() : ": " + libraryError);
    default:
        return libraryError.empty() ? std::string(mosquitto_strerror(rc)) : libraryError;
    }
}

} // namespace

void EnsureLibrary() {
    // A function-local static: initialised once, other threads wait until it is done.
    static const bool ready = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)ready;
}

struct Session::Attempt {
    bool connected = false; // CONNACK 0 came
    bool refusedByBroker = false;
    bool retryWithMqtt311 = false;                           // the broker knows no MQTT 5: try again at once
    stage::ReconnectPolicy::Clock::time_point connectedAt{}; // when CONNACK 0 came
    std::string reason;
};

Session::Session(std::shared_ptr<stage::MainThreadPoster> poster, std::shared_ptr<const Handlers> handlers,
                 BrokerSettings settings)
    : m_poster(std::move(poster)), m_handlers(std::move(handlers)),
      m_active(std::make_shared<std::atomic<bool>>(true)), m_settings(std::move(settings)) {
    if (m_settings.host.size() >= 2 && m_settings.host.front() == '[' && m_settings.host.back() == ']')
        m_settings.host = m_settings.host.substr(1, m_settings.host.size() - 2);
    // Never a busy loop, whatever the settings say.
    m_settings.firstRetry = std::max(m_settings.firstRetry, std::chrono::milliseconds(10));
    m_settings.maxRetry = std::max(m_settings.maxRetry, m_settings.firstRetry);
}

Session::~Session() {
    // The owner stops before letting go; a thread still joinable here would end the program.
    if (m_thread.joinable())
        m_thread.detach();
}

void Session::Launch(const std::shared_ptr<Session>& session, const std::string& settingsError) {
    EnsureLibrary();
    if (!settingsError.empty()) {
        session->m_finished = true;
        session->Report(stage::LinkState::Unreachable, settingsError);
        return;
    }
    session->m_thread = std::thread([session] { session->Work(); });
}

void Session::Stop() {
    m_active->store(false);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    Wake();
    m_poster->DropPending();
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_mutex);
    const bool ended = m_changed.wait_for(lock, StopWait, [this] { return m_finished.load(); });
    lock.unlock();
    if (ended)
        m_thread.join();
    else
        m_thread.detach(); // in a name lookup or a slow goodbye: it owns its state and ends by itself
}

void Session::PostToMain(std::function<void()> task) {
    m_poster->Post([active = m_active, task = std::move(task)] {
        if (active->load())
            task();
    });
}

void Session::PostDebug(std::string text) {
    if (!m_handlers->onDebug)
        return;
    PostToMain([h = m_handlers, text = std::move(text)] { h->onDebug(text); });
}

void Session::PostLost(std::size_t count, LossReason why) {
    if (count == 0 || !m_handlers->onLost)
        return;
    PostToMain([h = m_handlers, count, why] { h->onLost(count, why); });
}

void Session::Report(stage::LinkState kind, std::string reason) {
    if (!m_handlers->onStatus)
        return;
    PostToMain(
        [h = m_handlers, status = stage::LinkStatus{kind, std::move(reason)}] { h->onStatus(status); });
}

bool Session::WaitBeforeRetry(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        Tick(); // in slices: what is due by time is also due while the broker is away
        std::unique_lock lock(m_mutex);
        const auto now = Clock::now();
        if (now >= until)
            return !m_stopping;
        const auto slice = std::min<Clock::duration>(until - now, LoopWait);
        if (m_changed.wait_for(lock, slice, [this] { return m_stopping.load(); }))
            return false;
    }
}

void Session::Work() {
    // A broker that takes the connection and drops it again soon gets the longer waits, as every link does.
    stage::ReconnectPolicy policy(m_settings.firstRetry, m_settings.maxRetry);
    bool failedBefore = false; // the attempt before this one failed too: the wait doubles
    const std::string address = stage::NetworkAddressText(m_settings.host, EffectivePort(m_settings));
    while (!m_stopping) {
        Attempt attempt;
        OneConnection(attempt);
        if (m_stopping)
            break;
        if (attempt.retryWithMqtt311) {
            m_onlyMqtt311 = true;
            PostDebug("Der Broker " + address +
                      " kennt MQTT 5 nicht; weiter mit MQTT 3.1.1, ohne Höchstlänge für Nachrichten.");
            continue;
        }
        std::chrono::milliseconds wait;
        if (attempt.connected) {
            policy.Connected(attempt.connectedAt);
            wait = policy.Lost(stage::ReconnectPolicy::Clock::now());
            if (m_shown == Shown::Up) {
                m_shown = Shown::Lost;
                Report(stage::LinkState::Lost, attempt.reason);
            }
        } else if (m_shown == Shown::Nothing || m_shown == Shown::Up ||
                   (attempt.refusedByBroker && m_shown != Shown::Refused)) {
            // The first failure after Start, or a broker that refuses us after a loss (a changed password):
            // worth telling the user; further failures of the same kind go to the debug log only.
            m_shown = Shown::Refused;
            Report(stage::LinkState::Unreachable, attempt.reason);
        }
        if (!attempt.connected)
            wait = failedBefore ? policy.Failed() : policy.Lost(stage::ReconnectPolicy::Clock::now());
        failedBefore = !attempt.connected;
        PostDebug("Verbindung zu " + address + " " + (attempt.connected ? "verloren" : "fehlgeschlagen") +
                  ": " + attempt.reason + "; nächster Versuch in " + stage::SecondsText(wait) + " s.");
        if (!WaitBeforeRetry(wait))
            break;
    }
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

void Session::OneConnection(Attempt& attempt) {
    m_connack = -1;
    m_lastLibraryError.clear();
    const char* id = m_settings.clientId.empty() ? nullptr : m_settings.clientId.c_str();
    mosquitto* client = mosquitto_new(id, true, this);
    if (!client) {
        attempt.reason = std::strerror(errno);
        return;
    }
    // A fresh client for every attempt: nothing of a failed connection is carried over, and the library
    // has no reason to reconnect or resend on its own.
    struct Destroy {
        mosquitto* client;
        ~Destroy() { mosquitto_destroy(client); }
    } destroy{client};
    const bool mqtt5 = IncomingPacketLimit() > 0 && !m_onlyMqtt311;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client, &Session::onConnect);
    mosquitto_publish_callback_set(client, &Session::onPublish);
    mosquitto_message_callback_set(client, &Session::onMessage);
    mosquitto_log_callback_set(client, &Session::onLog);
    if (!m_settings.user.empty()) {
        const int rc =
            mosquitto_username_pw_set(client, m_settings.user.c_str(),
                                      m_settings.password.empty() ? nullptr : m_settings.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            attempt.reason = "Benutzername oder Passwort ungültig: " + std::string(mosquitto_strerror(rc));
            return;
        }
    }
    if (m_settings.tls) {
        int rc;
        if (m_settings.caFile.empty())
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else
            rc = mosquitto_tls_set(client, m_settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            attempt.reason =
                m_settings.caFile.empty()
                    ? "TLS kann nicht eingerichtet werden: " + std::string(mosquitto_strerror(rc))
                    : "Die CA-Datei \"" + m_settings.caFile +
                          "\" kann nicht gelesen werden: " + std::string(mosquitto_strerror(rc));
            return;
        }
    }
    Configure(client);

    int rc = Connect(client, mqtt5);
    int savedErrno = errno;
    while (rc == MOSQ_ERR_SUCCESS && !m_stopping) {
        rc = LoopRound(client, LoopWait);
        savedErrno = errno;
        Tick();
        if (m_connack > 0) {
            attempt.refusedByBroker = true;
            attempt.reason = ConnackText(m_connack);
            // A 3.1.1 broker answers an MQTT 5 CONNECT with its own "unacceptable protocol version" (1),
            // which the library passes on as MQTT 5's code.
            attempt.retryWithMqtt311 =
                mqtt5 && (m_connack == 1 || m_connack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION);
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS)
            break;
        if (m_connack == 0 && !attempt.connected) {
            attempt.connected = true;
            attempt.connectedAt = stage::ReconnectPolicy::Clock::now();
            m_everConnected ? Report(stage::LinkState::Back, {}) : Report(stage::LinkState::Connected, {});
            m_everConnected = true;
            m_shown = Shown::Up;
            Connected(client);
        }
        if (attempt.connected)
            Round(client);
    }
    if (attempt.reason.empty() && rc != MOSQ_ERR_SUCCESS) {
        attempt.refusedByBroker = rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_CONN_REFUSED;
        attempt.reason = ErrorText(rc, savedErrno, m_lastLibraryError);
    }
    if (m_stopping && attempt.connected && rc == MOSQ_ERR_SUCCESS) {
        // A clean goodbye: the last words, then DISCONNECT, both written before the socket closes.
        LastWords(client);
        mosquitto_disconnect(client);
        const auto until = Clock::now() + GoodbyeTime;
        while (Clock::now() < until && LoopRound(client, std::chrono::milliseconds(20)) == MOSQ_ERR_SUCCESS) {
        }
    }
    if (attempt.connected)
        Disconnected();
}

int Session::Connect(mosquitto* client, bool mqtt5) {
    const int port = EffectivePort(m_settings);
    if (!mqtt5)
        return mosquitto_connect_async(client, m_settings.host.c_str(), port, KeepAliveSeconds);
    // The CONNECT's properties go only through this call, whose TCP connect blocks (at worst until the
    // system gives up on an address that never answers); Stop() does not wait for it.
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, IncomingPacketLimit());
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(client, m_settings.host.c_str(), port, KeepAliveSeconds, nullptr,
                                       properties);
    const int savedErrno = errno;
    mosquitto_property_free_all(&properties);
    errno = savedErrno;
    return rc;
}

void Session::Wake() {
    m_wake.Signal();
}

int Session::LoopRound(mosquitto* client, std::chrono::milliseconds timeout) {
    const int socket = mosquitto_socket(client);
    if (socket < 0)
        return mosquitto_loop(client, static_cast<int>(timeout.count()), 1);
    pollfd fds[2] = {{socket, POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
    if (mosquitto_want_write(client))
        fds[0].events |= POLLOUT;
    if (::poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN)
        m_wake.Drain();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (const int rc = mosquitto_loop_read(client, 1); rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    if (fds[0].revents & POLLOUT) {
        if (const int rc = mosquitto_loop_write(client, 1); rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return mosquitto_loop_misc(client);
}

void Session::onConnect(mosquitto*, void* self, int rc) {
    static_cast<Session*>(self)->m_connack = rc;
}

void Session::onPublish(mosquitto*, void* self, int mid) {
    static_cast<Session*>(self)->Published(mid);
}

void Session::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    if (message)
        static_cast<Session*>(self)->Message(*message);
}

void Session::onLog(mosquitto*, void* self, int level, const char* text) {
    // OpenSSL's reasons come only through the log; the last error explains a TLS failure.
    if ((level & MOSQ_LOG_ERR) && text)
        static_cast<Session*>(self)->m_lastLibraryError = text;
}

} // namespace mqtt::detail
