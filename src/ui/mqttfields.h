#pragma once
// What both programs show and keep of a connection to an MQTT broker: the fields of their windows, the
// common keys of their [mqtt] section, the password file beside the settings file, and the log line of each
// change of the connection.
#include "mqtt/settings.h"
#include "mqtt/status.h"

#include <QString>
#include <QWidget>
#include <cstddef>
#include <optional>
#include <string>

class QCheckBox;
class QFormLayout;
class QLineEdit;
class QPushButton;

namespace ringcast::ui {

class SettingsWrites;

inline constexpr const char* MqttSection = "mqtt";

// Keys aktiv, broker, tls, ca, benutzer of [mqtt] (names fixed, so scripts can set them); texts in the
// settings file's code page.
struct MqttBrokerValues {
    bool active = false;
    std::string broker; // host:port (1883, or 8883 with TLS, when the port is left out)
    bool tls = false;
    std::string caFile; // empty: the system's CAs
    std::string user;   // empty: no login
};
MqttBrokerValues ReadMqttBrokerValues();
void WriteMqttBrokerValues(SettingsWrites& writes, const MqttBrokerValues& values);
// ProgramBasePath + "mqttpw": one line, mode 0600, never in the settings file, never logged.
std::string MqttPasswordPath();

// The settings a connection needs, with the password from its file; nothing, and the "! " line for the log
// in problem, when the address cannot work or the password file cannot be used (a password that others can
// read is not sent around as no password at all). consequence ends that line.
std::optional<mqtt::BrokerSettings> MqttConnectionSettings(const MqttBrokerValues& values,
                                                           const QString& consequence, QString& problem);

// "< MQTT-Broker verbunden: host:port" and its siblings for each change of the connection.
QString MqttStatusLine(const stage::LinkStatus& status, const QString& broker);
// The "! " line of calls lost on the way through the broker: "! 12 Anrufmeldungen vom MQTT-Broker verworfen:
// zu viele auf einmal." (client), "! 3 Anrufe nicht an den MQTT-Broker gesendet: Warteschlange voll."
// (server).
QString MqttLossLine(std::size_t count, mqtt::LossReason why);
// A debug line of the connection (mqtt::Handlers::onDebug) as the log shows it: "MQTT: " and the text.
QString MqttDebugLine(const std::string& text);

// The fields of MqttBrokerValues plus the password (objectNames mqttAktiv, mqttBroker, mqttTls, mqttCa,
// mqttBenutzer, mqttPasswort, mqttPasswortEntfernen); a program adds rows of its own with addRow, enabled
// with the switch like the others.
class MqttBrokerFields : public QWidget {
    Q_OBJECT
public:
    MqttBrokerFields(const QString& switchText, QWidget* parent = nullptr);

    void addRow(const QString& label, QWidget* field);
    void load(const MqttBrokerValues& values);
    MqttBrokerValues values() const;
    // Why the fields cannot be saved as they are (switched on and no usable broker address); empty when fine.
    QString problem() const;
    // Writes a password that was typed to its file and empties the field; raises stage::FileIoError.
    void savePassword();
    // Removes the stored password after a question; raises stage::FileIoError.
    void removePassword();

private:
    void update();

    QCheckBox* m_active;
    QLineEdit* m_broker;
    QCheckBox* m_tls;
    QLineEdit* m_ca;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QPushButton* m_removePassword;
    QFormLayout* m_form;
    std::vector<QWidget*> m_ownRows;
};

} // namespace ringcast::ui
