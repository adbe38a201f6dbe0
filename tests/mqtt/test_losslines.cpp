// The "! " line both programs write for calls lost on their way through the broker: the count, in the
// singular for one, and why.
#include "ui/mqttfields.h"

#include <gtest/gtest.h>

namespace {

using mqtt::LossReason;

TEST(MqttLogLines, LossLines) {
    const struct {
        std::size_t count;
        LossReason why;
        const char* line;
    } cases[] = {
        {1, LossReason::TooMany, "! 1 Anrufmeldung vom MQTT-Broker verworfen: zu viele auf einmal."},
        {12, LossReason::TooMany, "! 12 Anrufmeldungen vom MQTT-Broker verworfen: zu viele auf einmal."},
        {1, LossReason::QueueFull, "! 1 Anruf nicht an den MQTT-Broker gesendet: Warteschlange voll."},
        {3, LossReason::QueueFull, "! 3 Anrufe nicht an den MQTT-Broker gesendet: Warteschlange voll."},
        {2, LossReason::TooOld, "! 2 Anrufe nicht an den MQTT-Broker gesendet: zu lange nicht erreichbar."},
        {1, LossReason::Refused, "! 1 Anruf nicht an den MQTT-Broker gesendet: Nachricht abgelehnt."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ringcast::ui::MqttLossLine(c.count, c.why).toStdString(), c.line);
}

} // namespace
