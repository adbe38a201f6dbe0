#pragma once
// The client's MQTT window: calls from a broker as well, for computers that the broadcast does not reach.
#include "client/logsink.h"
#include "ui/mqttfields.h"

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;
class QStatusBar;

namespace ringcast::client {

// Section [mqtt] of the client's settings file: the broker's connection (ui/mqttfields.h) and the topic
// filter the calls come under.
struct ClientMqttConfig {
    ui::MqttBrokerValues broker;
    std::string topic; // thema: "ringcast/+/call" when empty
};
ClientMqttConfig ReadClientMqttConfig();

// TMqtt (objectName "Mqtt"), modal from System/MQTT while the receiver is off.
class TMqtt : public QDialog {
    Q_OBJECT
public:
    explicit TMqtt(LogSink log, QWidget* parent = nullptr);

    void laden();
    QString statusText() const;

    void OkClick();
    void AbbrechenClick();

private:
    bool speichern();
    void setStatus(const QString& text);

    LogSink m_log;
    ui::MqttBrokerFields* m_fields;
    QLineEdit* m_topic;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::client
