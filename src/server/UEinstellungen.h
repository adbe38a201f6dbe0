#pragma once
// The server's further settings: where the calls come from (the CAPI, a router's call monitor or a telephone
// system over SIP), the key that signs the announcements, and the MQTT broker that gets every call as well.
#include "server/callsource.h"
#include "sip/settings.h"

#include <QDialog>
#include <QString>
#include <functional>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTabWidget;

namespace ringcast::ui {
class MqttBrokerFields;
}

namespace ringcast::server {

class ServerLog;

// TEinstellungen (objectName "Einstellungen"): modal from System/"Anrufquelle, Schlüssel und MQTT…" (the
// entry Einstellungen1), enabled only while the monitor is off. One tab each for the call source, the SIP
// line, the key and MQTT (EinstellungenSeiten). Like the options window, its controls are the live settings
// that activation reads. The key buttons act at once on the key file (ProgramBasePath + "key"), which never
// enters the settings file.
class TEinstellungen : public QDialog {
    Q_OBJECT
public:
    explicit TEinstellungen(ServerLog& log, QWidget* parent = nullptr);

    // Fills the controls from the settings file.
    void laden();
    // Writes the controls to the settings file; false when a write failed (reported).
    bool speichern();

    CallSourceKind callSource() const;
    QString routerAddress() const;
    // The [sip] texts as the controls hold them (Windows-1252, blanks around them removed).
    sip::SipTexts sipTexts() const;
    // Removes the stored SIP password after a question; raises stage::FileIoError.
    void SipPasswortEntfernenClick();
    QString statusText() const;

    void OkClick();
    void AbbrechenClick();
    // Makes a new key, writes the key file and shows the key once, for the clients.
    void SchluesselErzeugenClick();
    void SchluesselEntfernenClick();

    // Shows a new key to the user (the key as grouped text); a dialog by default, tests put in their own.
    using KeyShower = std::function<void(QWidget* parent, const QString& keyText)>;
    void setKeyShower(KeyShower shower) { m_showKey = std::move(shower); }
    QString keyStateText() const;

private:
    void updateRouterField();
    void updateSipPassword();
    // Writes a password that was typed to its file and empties the field; raises stage::FileIoError.
    void saveSipPassword();
    void updateKeyState();
    // The MQTT settings are usable (or MQTT is off); else the reason for the status bar.
    QString mqttProblem() const;
    void setStatus(const QString& text);

    ServerLog& m_log;
    QGroupBox* m_sourceGroup;
    QRadioButton* m_capi;
    QRadioButton* m_router;
    QLabel* m_routerLabel;
    QLineEdit* m_routerAddress;
    QLabel* m_routerHint;
    QRadioButton* m_sip;
    QWidget* m_sipFields;
    QLineEdit* m_sipRegistrar;
    QLineEdit* m_sipUser;
    QLineEdit* m_sipPassword;
    QPushButton* m_sipRemovePassword;
    QLineEdit* m_sipAuthUser;
    QLineEdit* m_sipDomain;
    QComboBox* m_sipTransport;
    QLineEdit* m_sipCa;
    QLineEdit* m_sipExpiry;
    QGroupBox* m_keyGroup;
    QLabel* m_keyState;
    QPushButton* m_newKey;
    QPushButton* m_removeKey;
    KeyShower m_showKey;
    QGroupBox* m_mqttGroup;
    ui::MqttBrokerFields* m_mqtt;
    QLineEdit* m_mqttPrefix;
    QLineEdit* m_mqttName;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
    QTabWidget* m_pages;
    QWidget* m_footer;
};

} // namespace ringcast::server
