#pragma once
// The server's MQTT settings: section [mqtt] of the settings file (names fixed, so scripts can set them) and
// the broker's password in a file of its own beside it.
#include <string>

namespace ringcast::ui {
class SettingsWrites;
}

namespace ringcast::server {

inline constexpr const char* MqttSection = "mqtt";

struct MqttConfig {
    bool active = false; // aktiv: "1" publishes every announced call
    std::string broker;  // broker: host:port (port 1883, or 8883 with TLS, when left out)
    bool tls = false;    // tls: "1"
    std::string caFile;  // ca: the CA file; empty: the system's CAs
    std::string user;    // benutzer
    std::string prefix;  // praefix: the topic prefix, "ringcast" when empty
    std::string name;    // name: this server's name in the topics, the host name when empty
};

// From the settings file (unreadable: the defaults, reported once by the settings reader).
MqttConfig ReadMqttConfig();
// Writes every key through the user action's settings writes.
void WriteMqttConfig(ui::SettingsWrites& writes, const MqttConfig& config);
// ProgramBasePath + "mqttpw": one line, mode 0600, never in the settings file, never logged.
std::string MqttPasswordPath();
// The computer's name, the default name in the topics.
std::string DefaultMqttName();

} // namespace ringcast::server
