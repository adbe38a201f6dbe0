#include "server/mqttconfig.h"

#include "stage/settings.h"
#include "ui/settingswrites.h"

#include <QString>
#include <QSysInfo>

namespace ringcast::server {
namespace {

std::string setting(const char* key) {
    return ui::ReadSettingOrDefault(MqttSection, key);
}

} // namespace

MqttConfig ReadMqttConfig() {
    MqttConfig config;
    config.active = setting("aktiv") == "1";
    config.broker = setting("broker");
    config.tls = setting("tls") == "1";
    config.caFile = setting("ca");
    config.user = setting("benutzer");
    config.prefix = setting("praefix");
    config.name = setting("name");
    if (config.prefix.empty())
        config.prefix = "ringcast";
    if (config.name.empty())
        config.name = DefaultMqttName();
    return config;
}

void WriteMqttConfig(ui::SettingsWrites& writes, const MqttConfig& config) {
    writes.write(MqttSection, "aktiv", config.active ? "1" : "0");
    writes.write(MqttSection, "broker", config.broker);
    writes.write(MqttSection, "tls", config.tls ? "1" : "0");
    writes.write(MqttSection, "ca", config.caFile);
    writes.write(MqttSection, "benutzer", config.user);
    writes.write(MqttSection, "praefix", config.prefix);
    writes.write(MqttSection, "name", config.name);
}

std::string MqttPasswordPath() {
    return stage::ProgramBasePath() + "mqttpw";
}

std::string DefaultMqttName() {
    const std::string host = QSysInfo::machineHostName().toStdString();
    return host.empty() ? "ringcast" : host;
}

} // namespace ringcast::server
