#pragma once
// The client's MQTT window: calls from a broker as well, for computers that the broadcast does not reach.
#include "client/logsink.h"

#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStatusBar;

namespace ringcast::client {

// Section [mqtt] of the client's settings file (names fixed, so scripts can set them) and the password file
// beside it (ProgramBasePath + "mqttpw", mode 0600).
struct ClientMqttConfig {
    bool active = false; // aktiv
    std::string broker;  // broker: host:port
    bool tls = false;    // tls
    std::string caFile;  // ca
    std::string user;    // benutzer
    std::string topic;   // thema: the topic filter, "ringcast/+/call" when empty
};
ClientMqttConfig ReadClientMqttConfig();
std::string ClientMqttPasswordPath();

// TMqtt (objectName "Mqtt"), modal from System/MQTT while the receiver is off.
class TMqtt : public QDialog {
    Q_OBJECT
public:
    explicit TMqtt(LogSink log, QWidget* parent = nullptr);

    void laden();
    QString statusText() const;

    void OkClick();
    void AbbrechenClick();
    void PasswortEntfernenClick();

private:
    bool speichern();
    void updateFields();
    void setStatus(const QString& text);

    LogSink m_log;
    QCheckBox* m_active;
    QLineEdit* m_broker;
    QCheckBox* m_tls;
    QLineEdit* m_ca;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QPushButton* m_removePassword;
    QLineEdit* m_topic;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::client
