#include "mqtt/subscriber.h"

#include "mqtt/session.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>

namespace mqtt {

struct CallSubscriber::Run final : detail::Session {
    std::string filter;
    std::shared_ptr<const SubscriberHandlers> subscriberHandlers;
    // Messages posted to the main thread and not yet handled (or dropped by the poster).
    std::shared_ptr<std::atomic<std::size_t>> waiting = std::make_shared<std::atomic<std::size_t>>(0);
    // Worker only: messages dropped since the last report, and when the last of them came.
    std::size_t dropped = 0;
    std::chrono::steady_clock::time_point lastDrop;

    Run(std::shared_ptr<stage::MainThreadPoster> poster, std::shared_ptr<const SubscriberHandlers> handlers,
        const BrokerSettings& settings)
        : Session(std::move(poster),
                  std::make_shared<const Handlers>(
                      Handlers{handlers->onStatus, handlers->onDebug, handlers->onLost}),
                  settings),
          subscriberHandlers(std::move(handlers)) {}

    std::uint32_t IncomingPacketLimit() const override { return MaxPacket; }

    void Connected(mosquitto* client) override {
        // A clean session each time: subscribe again on every connection.
        const int rc = mosquitto_subscribe(client, nullptr, filter.c_str(), 0);
        if (rc != MOSQ_ERR_SUCCESS)
            PostDebug("Abonnieren von \"" + filter + "\" fehlgeschlagen: " + mosquitto_strerror(rc));
    }

    // A burst of drops is told once it is over, also when no message follows it.
    void Tick() override {
        if (dropped > 0 && std::chrono::steady_clock::now() - lastDrop >= LossQuietTime) {
            PostLost(dropped, LossReason::TooMany);
            dropped = 0;
        }
    }

    void Message(const mosquitto_message& message) override {
        const std::size_t length = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
        if (length > MaxPayload) {
            PostDebug("Nachricht mit " + std::to_string(length) + " Bytes verworfen (zu lang).");
            return;
        }
        if (waiting->load() >= MaxWaiting) {
            ++dropped;
            lastDrop = std::chrono::steady_clock::now();
            return;
        }
        if (!subscriberHandlers->onMessage)
            return;
        // The count goes down when the task is done with, run or dropped by the poster.
        ++*waiting;
        auto ticket = std::shared_ptr<void>(nullptr, [w = waiting](void*) { --*w; });
        std::string payload(static_cast<const char*>(message.payload), length);
        PostToMain([h = subscriberHandlers, ticket, payload = std::move(payload)]() mutable {
            h->onMessage(std::move(payload));
        });
    }
};

CallSubscriber::CallSubscriber(std::shared_ptr<stage::MainThreadPoster> poster, SubscriberHandlers handlers)
    : m_poster(std::move(poster)),
      m_handlers(std::make_shared<const SubscriberHandlers>(std::move(handlers))) {}

CallSubscriber::~CallSubscriber() {
    Stop();
}

void CallSubscriber::Start(const BrokerSettings& settings, const std::string& topicFilter) {
    Stop();
    detail::EnsureLibrary();
    m_run = std::make_shared<Run>(m_poster, m_handlers, settings);
    m_run->filter = topicFilter;
    std::string error;
    if (settings.host.empty())
        error = "Kein MQTT-Broker angegeben";
    else if (topicFilter.empty() || topicFilter.find('\0') != std::string::npos ||
             mosquitto_sub_topic_check(topicFilter.c_str()) != MOSQ_ERR_SUCCESS)
        error = "Der Themenfilter \"" + topicFilter + "\" ist ungültig";
    detail::Session::Launch(m_run, error);
}

void CallSubscriber::Stop() {
    detail::StopRun(m_run);
}

bool CallSubscriber::Running() const {
    return detail::RunRunning(m_run);
}

} // namespace mqtt
