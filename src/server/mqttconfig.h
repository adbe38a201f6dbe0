#pragma once
// The server's MQTT settings: the broker's connection (ui/mqttfields.h) plus the topics it publishes under.
#include "ui/mqttfields.h"

#include <string>

namespace ringcast::server {

struct MqttConfig {
    ui::MqttBrokerValues broker;
    std::string prefix; // praefix: the topic prefix, "ringcast" when empty
    std::string name;   // name: this server's name in the topics, the host name when empty
};

// From the settings file (unreadable: the defaults, reported once by the settings reader).
MqttConfig ReadMqttConfig();
// Writes every key through the user action's settings writes.
void WriteMqttConfig(ui::SettingsWrites& writes, const MqttConfig& config);
// The computer's name, the default name in the topics.
std::string DefaultMqttName();

} // namespace ringcast::server
