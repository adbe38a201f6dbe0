#include "stage/reconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using stage::ReconnectPolicy;

namespace {

// One step of a link's life: what happened, after how long since the previous step, and the wait the policy
// must give for it (Connected gives none).
enum class Event { Lost, Failed, Connected, Reset };
struct Step {
    Event event;
    std::chrono::seconds after;
    std::chrono::milliseconds expected;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(ReconnectPolicy, EventsToWaits) {
    const Case cases[] = {
        {"a first failure waits the first wait, then doubles up to the longest",
         {{Event::Lost, 0s, 1s},
          {Event::Failed, 1s, 2s},
          {Event::Failed, 2s, 4s},
          {Event::Failed, 4s, 8s},
          {Event::Failed, 8s, 16s},
          {Event::Failed, 16s, 32s},
          {Event::Failed, 32s, 60s},
          {Event::Failed, 60s, 60s}}},
        {"a link that stood from the start and drops begins short",
         {{Event::Connected, 0s, 0s}, {Event::Lost, 5s, 1s}, {Event::Failed, 1s, 2s}}},
        {"a link that drops again soon after coming back keeps the longer wait",
         {{Event::Lost, 0s, 1s},
          {Event::Failed, 1s, 2s},
          {Event::Failed, 2s, 4s},
          {Event::Connected, 4s, 0s},
          {Event::Lost, 10s, 8s},
          {Event::Connected, 8s, 0s},
          {Event::Lost, 59s, 16s}}},
        {"a link that stood for the longest wait after its return begins short again",
         {{Event::Lost, 0s, 1s},
          {Event::Failed, 1s, 2s},
          {Event::Connected, 2s, 0s},
          {Event::Lost, 60s, 1s}}},
        {"the longer wait after a return is bounded too",
         {{Event::Lost, 0s, 1s},
          {Event::Failed, 1s, 2s},
          {Event::Failed, 2s, 4s},
          {Event::Failed, 4s, 8s},
          {Event::Failed, 8s, 16s},
          {Event::Failed, 16s, 32s},
          {Event::Failed, 32s, 60s},
          {Event::Connected, 60s, 0s},
          {Event::Lost, 1s, 60s}}},
        {"a reset forgets a quick drop",
         {{Event::Lost, 0s, 1s},
          {Event::Failed, 1s, 2s},
          {Event::Connected, 2s, 0s},
          {Event::Reset, 1s, 0s},
          {Event::Connected, 0s, 0s},
          {Event::Lost, 1s, 1s}}},
    };
    for (const Case& c : cases) {
        ReconnectPolicy policy;
        auto now = ReconnectPolicy::Clock::time_point{} + 1000h;
        int index = 0;
        for (const Step& step : c.steps) {
            now += step.after;
            std::chrono::milliseconds wait{0};
            switch (step.event) {
            case Event::Lost:
                wait = policy.Lost(now);
                break;
            case Event::Failed:
                wait = policy.Failed();
                break;
            case Event::Connected:
                policy.Connected(now);
                break;
            case Event::Reset:
                policy.Reset();
                break;
            }
            EXPECT_EQ(wait, step.expected) << c.name << ", step " << index;
            ++index;
        }
    }
}

TEST(ReconnectPolicy, OwnWaitsAreKeptInOrder) {
    ReconnectPolicy policy(10ms, 25ms);
    const auto now = ReconnectPolicy::Clock::now();
    EXPECT_EQ(policy.Lost(now), 10ms);
    EXPECT_EQ(policy.Failed(), 20ms);
    EXPECT_EQ(policy.Failed(), 25ms);
    ReconnectPolicy odd(0ms, 0ms); // nonsense settings still give a wait, never a busy loop
    EXPECT_EQ(odd.Lost(now), 1ms);
    EXPECT_EQ(odd.Failed(), 1ms);
}
