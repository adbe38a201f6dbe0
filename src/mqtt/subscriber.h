#pragma once
// The client's side: takes call messages from an MQTT broker. Each message's payload is handed to the main
// thread as it came (DatagramFromJson reads the datagram out of it); at most MaxWaiting wait there, the
// rest is dropped and counted (onLost, once per burst), so a flood cannot fill the memory.
//
// A single message cannot either: the subscriber speaks MQTT 5 and asks the broker for packets of at most
// MaxPacket bytes, so a longer message is dropped by the broker and never read here (the library would read
// any packet whole, up to MQTT's 256 MiB, before its length could be checked). A broker that knows only
// MQTT 3.1.1 gets a 3.1.1 connection instead; then messages longer than MaxPayload are still read once, and
// dropped unseen.
#include "mqtt/settings.h"
#include "mqtt/status.h"
#include "stage/mainthread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mqtt {

inline constexpr const char* DefaultCallFilter = "ringcast/+/call";

struct SubscriberHandlers {
    std::function<void(std::string payload)> onMessage;
    std::function<void(const stage::LinkStatus&)> onStatus;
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

    // Main thread. Returns at once; a worker thread connects and subscribes to topicFilter on every
    // connection, with QoS 0: the session is clean, so QoS 1 would guard nothing more, and mosquitto 2.0 lets
    // each QoS 1 message it drops as too long for us take one place of our in-flight window for good (after
    // 20 of them nothing more would come until the next connection). A subscriber that runs is stopped first.
    // Settings that cannot work (no host, an invalid filter) are reported as Refused and nothing runs.
    void Start(const BrokerSettings& settings, const std::string& topicFilter = DefaultCallFilter);
    // Main thread. Returns within about 150 ms; no handler runs after it returns. Idempotent.
    void Stop();
    bool Running() const;

    static constexpr std::size_t MaxWaiting = 1000;
    // Longer payloads are no call message of ours (those are at most about 128 KiB); they are dropped unread.
    static constexpr std::size_t MaxPayload = 256 * 1024;
    // The longest packet the broker may send us: a payload of MaxPayload always fits in beside its topic.
    static constexpr std::uint32_t MaxPacket = MaxPayload + 64 * 1024;

    struct Run;

private:
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const SubscriberHandlers> m_handlers;
    std::shared_ptr<Run> m_run;
};

} // namespace mqtt
