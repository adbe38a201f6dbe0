#include "server/mqttconfig.h"

#include "ui/settingswrites.h"

#include <QString>
#include <QSysInfo>

namespace ringcast::server {

MqttConfig ReadMqttConfig() {
    MqttConfig config;
    config.broker = ui::ReadMqttBrokerValues();
    config.prefix = ui::ReadSettingOrDefault(ui::MqttSection, "praefix");
    config.name = ui::ReadSettingOrDefault(ui::MqttSection, "name");
    if (config.prefix.empty())
        config.prefix = "ringcast";
    if (config.name.empty())
        config.name = DefaultMqttName();
    return config;
}

void WriteMqttConfig(ui::SettingsWrites& writes, const MqttConfig& config) {
    ui::WriteMqttBrokerValues(writes, config.broker);
    writes.write(ui::MqttSection, "praefix", config.prefix);
    writes.write(ui::MqttSection, "name", config.name);
}

std::string DefaultMqttName() {
    const std::string host = QSysInfo::machineHostName().toStdString();
    return host.empty() ? "ringcast" : host;
}

} // namespace ringcast::server
