#include "mqtt/publisher.h"

#include "mqtt/session.h"
#include "stage/datagram.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace mqtt {
namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// The calls waiting for the broker, shared by the main thread (adds) and the worker (sends, removes when the
// broker has confirmed them). A call stays until confirmed, so a connection lost in between sends it again.
struct CallPublisher::Queue {
    struct Call {
        std::string payload;
        Clock::time_point queued;
        const void* sentBy = nullptr; // the run whose client has it in flight
        int mid = 0;
    };
    // Calls lost since the last report of their kind, and when the last of them was lost.
    struct Losses {
        std::size_t count = 0;
        Clock::time_point last;
    };
    std::mutex mutex;
    std::deque<Call> calls;
    std::size_t maxQueued = MaxQueued;
    std::chrono::milliseconds maxAge{stage::TokenToleranceMs};
    Losses pushedOut, tooOld, refused;

    // With the lock held.
    void Lost(Losses& losses, std::size_t count, Clock::time_point now) {
        if (count == 0)
            return;
        losses.count += count;
        losses.last = now;
    }
    // With the lock held: drops the calls that are not on their way and whose token has run out, as no
    // client would take them any more; whether the broker is there or not.
    void DropTooOld(Clock::time_point now) {
        std::size_t dropped = 0;
        for (auto it = calls.begin(); it != calls.end();) {
            if (it->sentBy == nullptr && now - it->queued > maxAge) {
                it = calls.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        Lost(tooOld, dropped, now);
    }
};

struct CallPublisher::Run final : detail::Session {
    std::shared_ptr<Queue> queue;
    std::string callTopic, statusTopic, discoveryTopic, discovery;
    std::vector<int> confirmed;          // worker only: message ids the broker has confirmed
    std::atomic<bool> rediscover{false}; // Home Assistant came back: the discovery message again

    // Home Assistant's "online" is all the publisher ever reads; nothing longer is let in.
    std::uint32_t IncomingPacketLimit() const override { return 1024; }

    Run(std::shared_ptr<stage::MainThreadPoster> poster, std::shared_ptr<const Handlers> handlers,
        const BrokerSettings& settings, std::shared_ptr<Queue> q)
        : Session(std::move(poster), std::move(handlers), settings), queue(std::move(q)) {}

    void Retained(mosquitto* client, const std::string& topic, const std::string& payload) {
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          true);
    }

    void Configure(mosquitto* client) override {
        mosquitto_will_set(client, statusTopic.c_str(), static_cast<int>(std::strlen(OfflinePayload)),
                           OfflinePayload, 1, true);
    }
    void Connected(mosquitto* client) override {
        Retained(client, statusTopic, OnlinePayload);
        Retained(client, discoveryTopic, discovery);
        // Home Assistant may lose retained messages (a broker without persistence); it says "online" when
        // it starts and then needs the discovery message again.
        mosquitto_subscribe(client, nullptr, HomeAssistantStatusTopic, 0);
    }
    void Message(const mosquitto_message& message) override {
        // A retained "online" is an old one: the discovery message went out with this connection anyway.
        if (message.retain || message.topic == nullptr ||
            std::strcmp(message.topic, HomeAssistantStatusTopic) != 0)
            return;
        const std::string_view payload(static_cast<const char*>(message.payload),
                                       message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen)
                                                              : 0);
        if (payload == OnlinePayload) {
            rediscover = true;
            Wake();
        }
    }
    void Round(mosquitto* client) override {
        if (Stopping())
            return; // the queue may already belong to a new run
        if (rediscover.exchange(false)) {
            Retained(client, discoveryTopic, discovery);
            PostDebug("Home Assistant ist wieder da: Discovery-Nachricht erneut gesendet.");
        }
        std::vector<std::string> refused;
        {
            std::lock_guard lock(queue->mutex);
            TakeConfirmed();
            const auto now = Clock::now();
            queue->DropTooOld(now);
            for (auto it = queue->calls.begin(); it != queue->calls.end();) {
                if (it->sentBy != nullptr) {
                    ++it;
                    continue;
                }
                int mid = 0;
                const int rc =
                    mosquitto_publish(client, &mid, callTopic.c_str(), static_cast<int>(it->payload.size()),
                                      it->payload.data(), 1, false);
                if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM)
                    break; // the connection is going; the next one sends it
                if (rc != MOSQ_ERR_SUCCESS) {
                    // Refused for what it is (too big...): it would block every later call.
                    refused.push_back(mosquitto_strerror(rc));
                    it = queue->calls.erase(it);
                    continue;
                }
                it->sentBy = this;
                it->mid = mid;
                ++it;
            }
            queue->Lost(queue->refused, refused.size(), now);
        }
        for (const auto& reason : refused)
            PostDebug("Anruf nicht veröffentlicht: " + reason);
    }
    // Connected or not: old calls go, and bursts of losses that are over are told.
    void Tick() override {
        if (Stopping())
            return;
        std::vector<std::pair<std::size_t, LossReason>> over;
        {
            std::lock_guard lock(queue->mutex);
            const auto now = Clock::now();
            queue->DropTooOld(now);
            for (auto [losses, why] : {std::pair{&queue->pushedOut, LossReason::QueueFull},
                                       std::pair{&queue->tooOld, LossReason::TooOld},
                                       std::pair{&queue->refused, LossReason::Refused}}) {
                if (losses->count > 0 && now - losses->last >= LossQuietTime) {
                    over.emplace_back(losses->count, why);
                    losses->count = 0;
                }
            }
        }
        for (const auto& [count, why] : over)
            PostLost(count, why);
    }
    // Runs inside the library's callback, under its locks: only noted here and taken from the queue in the
    // next round, so the queue's lock is never taken inside the library's (Round takes them the other way).
    void Published(int mid) override { confirmed.push_back(mid); }
    // With the queue's lock held.
    void TakeConfirmed() {
        for (int mid : confirmed) {
            for (auto it = queue->calls.begin(); it != queue->calls.end(); ++it) {
                if (it->sentBy == this && it->mid == mid) {
                    queue->calls.erase(it);
                    break;
                }
            }
        }
        confirmed.clear();
    }
    void Disconnected() override {
        std::lock_guard lock(queue->mutex);
        TakeConfirmed();
        for (auto& call : queue->calls) {
            if (call.sentBy == this)
                call.sentBy = nullptr;
        }
    }
    void LastWords(mosquitto* client) override { Retained(client, statusTopic, OfflinePayload); }
};

CallPublisher::CallPublisher(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers)
    : m_poster(std::move(poster)), m_handlers(std::make_shared<const Handlers>(std::move(handlers))),
      m_queue(std::make_shared<Queue>()) {}

CallPublisher::~CallPublisher() {
    Stop();
}

void CallPublisher::Start(const BrokerSettings& settings, const std::string& prefix,
                          const std::string& name) {
    Stop();
    {
        // What the old run had in flight goes out again through the new one.
        std::lock_guard lock(m_queue->mutex);
        for (auto& call : m_queue->calls)
            call.sentBy = nullptr;
    }
    m_run = std::make_shared<Run>(m_poster, m_handlers, settings, m_queue);
    const std::string uniqueId = SanitizedTopicName(prefix + "_" + name);
    m_run->callTopic = CallTopic(prefix, name);
    m_run->statusTopic = StatusTopic(prefix, name);
    m_run->discoveryTopic = DiscoveryTopic(uniqueId);
    m_run->discovery = DiscoveryConfigJson(prefix, name, uniqueId);
    std::string error;
    if (settings.host.empty())
        error = "Kein MQTT-Broker angegeben";
    else if (!ValidTopicPrefix(prefix))
        error = "Das Themenpräfix \"" + prefix + "\" ist ungültig (leer, \"+\", \"#\" oder eine leere Ebene)";
    detail::Session::Launch(m_run, error);
}

void CallPublisher::Publish(const CallInfo& call) {
    Enqueue(CallJson(call));
}

void CallPublisher::PublishEnd(const CallEndInfo& end) {
    Enqueue(CallEndedJson(end));
}

void CallPublisher::Enqueue(std::string payload) {
    if (!Running())
        return;
    {
        std::lock_guard lock(m_queue->mutex);
        const auto now = Clock::now();
        std::size_t dropped = 0;
        while (!m_queue->calls.empty() && m_queue->calls.size() >= m_queue->maxQueued) {
            m_queue->calls.pop_front();
            ++dropped;
        }
        m_queue->Lost(m_queue->pushedOut, dropped, now); // told by the worker once the burst is over
        m_queue->calls.push_back({std::move(payload), now});
    }
    m_run->Wake(); // the worker sends it now, not at its next round
}

void CallPublisher::Stop() {
    detail::StopRun(m_run);
}

bool CallPublisher::Running() const {
    return detail::RunRunning(m_run);
}

void CallPublisher::SetQueueLimits(std::size_t maxQueued, std::chrono::milliseconds maxAge) {
    std::lock_guard lock(m_queue->mutex);
    m_queue->maxQueued = std::max<std::size_t>(1, maxQueued);
    m_queue->maxAge = maxAge;
}

} // namespace mqtt
