#pragma once
// The client's side: takes call messages from an MQTT broker. Each message's payload is handed to the main
// thread as it came (DatagramFromJson reads the datagram out of it); at most MaxWaiting wait there, the
// rest is dropped and counted (onLost, once per burst), so a flood cannot fill the memory.
#include "mqtt/settings.h"
#include "mqtt/status.h"
#include "stage/mainthread.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace mqtt {

inline constexpr const char* DefaultCallFilter = "ringcast/+/call";

struct SubscriberHandlers {
    std::function<void(std::string payload)> onMessage;
    std::function<void(const Status&)> onStatus;
    std::function<void(const std::string&)> onDebug;
    std::function<void(std::size_t count, LossReason why)> onLost; // why: LossReason::TooMany
};

class CallSubscriber {
public:
    // The poster is the subscriber's own: Stop() takes back what it still holds (DropPending).
    CallSubscriber(std::shared_ptr<stage::MainThreadPoster> poster, SubscriberHandlers handlers);
    ~CallSubscriber(); // stops
    CallSubscriber(const CallSubscriber&) = delete;
    CallSubscriber& operator=(const CallSubscriber&) = delete;

    // Main thread. Returns at once; a worker thread connects and subscribes to topicFilter (QoS 1) on every
    // connection. A subscriber that runs is stopped first. Settings that cannot work (no host, an invalid
    // filter) are reported as Refused and nothing runs.
    void Start(const BrokerSettings& settings, const std::string& topicFilter = DefaultCallFilter);
    // Main thread. Returns within about 150 ms; no handler runs after it returns. Idempotent.
    void Stop();
    bool Running() const;

    static constexpr std::size_t MaxWaiting = 1000;
    // Longer payloads are no call message of ours; they are dropped unread.
    static constexpr std::size_t MaxPayload = 256 * 1024;

    struct Run;

private:
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const SubscriberHandlers> m_handlers;
    std::shared_ptr<Run> m_run;
};

} // namespace mqtt
