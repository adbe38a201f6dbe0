#pragma once
// The server's side: publishes every announced call to an MQTT broker, besides the UDP datagram. The
// broker may be away for a while: calls wait in a bounded queue and go out in order when it is back, unless
// they have grown too old to be taken by a client anyway.
//
// Topics, for prefix "ringcast" and name "buero":
//   ringcast/buero/call     each call (CallJson) and, where the source tells it, its end (CallEndedJson),
//                           QoS 1, not retained
//   ringcast/buero/status   "online" (retained) while connected, "offline" (retained) after a stop and as
//                           the last will when the connection dies
//   homeassistant/event/<unique id>/config   Home Assistant's discovery message (retained), where the unique
//                           id is the sanitized "<prefix>_<name>"; sent again whenever Home Assistant says
//                           "online" on homeassistant/status
#include "mqtt/callmessage.h"
#include "mqtt/settings.h"
#include "mqtt/status.h"
#include "stage/mainthread.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace mqtt {

class CallPublisher {
public:
    // The poster is the publisher's own: Stop() takes back what it still holds (DropPending).
    CallPublisher(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers);
    ~CallPublisher(); // stops
    CallPublisher(const CallPublisher&) = delete;
    CallPublisher& operator=(const CallPublisher&) = delete;

    // Main thread. Returns at once; a worker thread connects and keeps the connection. A publisher that runs
    // is stopped first (queued calls are kept for the new broker). Settings that cannot work (no host, a
    // prefix with "+", "#" or an empty level) are reported as Refused and nothing runs.
    void Start(const BrokerSettings& settings, const std::string& prefix, const std::string& name);
    // Main thread, never blocks: queues the call; it is sent while connected, in order. When the queue
    // holds MaxQueued calls the oldest is dropped; a call that waited longer than the token window
    // (stage::TokenToleranceMs) is dropped instead of sent, also while the broker is away. Both are counted
    // and told through onLost, once per burst.
    void Publish(const CallInfo& call);
    // The same for the end of a call; it waits in the same queue, so it never overtakes its call.
    void PublishEnd(const CallEndInfo& end);
    // Main thread. Says "offline" and goodbye to the broker when connected; returns within about 150 ms
    // whatever the broker does, and no handler runs after it returns. Idempotent.
    void Stop();
    // Between Start and Stop (false when the settings could not work).
    bool Running() const;

    static constexpr std::size_t MaxQueued = 1000;
    // Tests shorten the limits of the queue.
    void SetQueueLimits(std::size_t maxQueued, std::chrono::milliseconds maxAge);

    struct Run;

private:
    void Enqueue(std::string payload);

    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::shared_ptr<const Handlers> m_handlers;
    std::shared_ptr<Run> m_run;
    struct Queue;
    std::shared_ptr<Queue> m_queue; // outlives a restart
};

} // namespace mqtt
