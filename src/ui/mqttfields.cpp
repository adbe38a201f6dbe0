#include "ui/mqttfields.h"

#include "stage/settings.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ringcast::ui {
namespace {

std::string setting(const char* key) {
    return ReadSettingOrDefault(MqttSection, key);
}

} // namespace

MqttBrokerValues ReadMqttBrokerValues() {
    MqttBrokerValues values;
    values.active = setting("aktiv") == "1";
    values.broker = setting("broker");
    values.tls = setting("tls") == "1";
    values.caFile = setting("ca");
    values.user = setting("benutzer");
    return values;
}

void WriteMqttBrokerValues(SettingsWrites& writes, const MqttBrokerValues& values) {
    writes.write(MqttSection, "aktiv", values.active ? "1" : "0");
    writes.write(MqttSection, "broker", values.broker);
    writes.write(MqttSection, "tls", values.tls ? "1" : "0");
    writes.write(MqttSection, "ca", values.caFile);
    writes.write(MqttSection, "benutzer", values.user);
}

std::string MqttPasswordPath() {
    return stage::ProgramBasePath() + "mqttpw";
}

std::optional<mqtt::BrokerSettings> MqttConnectionSettings(const MqttBrokerValues& values,
                                                           const QString& consequence, QString& problem) {
    const std::optional<mqtt::BrokerAddress> address = mqtt::ParseBrokerAddress(values.broker);
    if (!address) {
        problem = QStringLiteral("! Fehlerhafte Adresse des MQTT-Brokers: \"") + FromCp1252(values.broker) +
                  QStringLiteral("\"");
        return std::nullopt;
    }
    const mqtt::PasswordFile password = mqtt::ReadPasswordFile(MqttPasswordPath());
    if (password.status == mqtt::PasswordFile::Status::Bad) {
        problem =
            QStringLiteral("! ") + QString::fromStdString(password.error) + QStringLiteral(" ") + consequence;
        return std::nullopt;
    }
    mqtt::BrokerSettings settings;
    settings.host = address->host;
    settings.port = address->port;
    settings.tls = values.tls;
    settings.caFile = values.caFile;
    settings.user = values.user;
    settings.password = password.password;
    return settings;
}

QString MqttStatusLine(const stage::LinkStatus& status, const QString& broker) {
    const QString reason = QString::fromStdString(status.reason);
    switch (status.kind) {
    case stage::LinkState::Connected:
        return QStringLiteral("< MQTT-Broker verbunden: ") + broker;
    case stage::LinkState::ConnectFailed: // the broker's connection always keeps trying
    case stage::LinkState::Unreachable:
        return QStringLiteral("! MQTT-Broker ") + broker + QStringLiteral(" nicht verbunden: ") + reason;
    case stage::LinkState::Lost:
        return QStringLiteral("! Verbindung zum MQTT-Broker verloren: ") + reason;
    case stage::LinkState::Back:
        return QStringLiteral("< MQTT-Broker wieder verbunden: ") + broker;
    }
    return QString();
}

QString MqttLossLine(std::size_t count, mqtt::LossReason why) {
    const QString n = QStringLiteral("! ") + QString::number(count);
    const bool one = count == 1;
    const QString calls = n + (one ? QStringLiteral(" Anruf") : QStringLiteral(" Anrufe")) +
                          QStringLiteral(" nicht an den MQTT-Broker gesendet: ");
    switch (why) {
    case mqtt::LossReason::TooMany:
        return n + (one ? QStringLiteral(" Anrufmeldung") : QStringLiteral(" Anrufmeldungen")) +
               QStringLiteral(" vom MQTT-Broker verworfen: zu viele auf einmal.");
    case mqtt::LossReason::QueueFull:
        return calls + QStringLiteral("Warteschlange voll.");
    case mqtt::LossReason::TooOld:
        return calls + QStringLiteral("zu lange nicht erreichbar.");
    case mqtt::LossReason::Refused:
        return calls + QStringLiteral("Nachricht abgelehnt.");
    }
    return QString();
}

QString MqttDebugLine(const std::string& text) {
    return QStringLiteral("MQTT: ") + QString::fromStdString(text);
}

MqttBrokerFields::MqttBrokerFields(const QString& switchText, QWidget* parent) : QWidget(parent) {
    m_active = new QCheckBox(switchText, this);
    m_active->setObjectName(QStringLiteral("mqttAktiv"));
    auto singleLine = [this](const char* name, const QString& placeholder) {
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        field->setPlaceholderText(placeholder);
        KeepOnOneLine(field); // each becomes a line of the settings file (or the password file)
        return field;
    };
    m_broker = singleLine("mqttBroker", QStringLiteral("broker.local:1883"));
    m_tls = new QCheckBox(QStringLiteral("verschlüsselt (TLS)"), this);
    m_tls->setObjectName(QStringLiteral("mqttTls"));
    m_ca = singleLine("mqttCa", QStringLiteral("leer: die Zertifikate des Systems"));
    m_user = singleLine("mqttBenutzer", QStringLiteral("leer: ohne Anmeldung"));
    m_password = singleLine("mqttPasswort", QString());
    m_password->setEchoMode(QLineEdit::Password); // a secret is never shown
    m_removePassword = new QPushButton(QStringLiteral("Entfernen"), this);
    m_removePassword->setObjectName(QStringLiteral("mqttPasswortEntfernen"));

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_password, 1);
    passwordRow->addWidget(m_removePassword);
    m_form = new QFormLayout;
    m_form->addRow(QStringLiteral("Broker (Adresse:Port):"), m_broker);
    m_form->addRow(QString(), m_tls);
    m_form->addRow(QStringLiteral("CA-Datei:"), m_ca);
    m_form->addRow(QStringLiteral("Benutzer:"), m_user);
    m_form->addRow(QStringLiteral("Passwort:"), passwordRow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_active);
    layout->addLayout(m_form);

    connect(m_active, &QCheckBox::toggled, this, &MqttBrokerFields::update);
    connect(m_tls, &QCheckBox::toggled, this, &MqttBrokerFields::update);
    connect(m_removePassword, &QPushButton::clicked, this,
            [this] { ReportErrors([this] { removePassword(); }); });
    update();
}

void MqttBrokerFields::addRow(const QString& label, QWidget* field) {
    m_form->addRow(label, field);
    m_ownRows.push_back(field);
    update();
}

void MqttBrokerFields::load(const MqttBrokerValues& values) {
    m_active->setChecked(values.active);
    m_broker->setText(FromCp1252(values.broker));
    m_tls->setChecked(values.tls);
    m_ca->setText(FromCp1252(values.caFile));
    m_user->setText(FromCp1252(values.user));
    m_password->clear();
    update();
}

MqttBrokerValues MqttBrokerFields::values() const {
    MqttBrokerValues values;
    values.active = m_active->isChecked();
    values.broker = ToCp1252(m_broker->text().trimmed());
    values.tls = m_tls->isChecked();
    values.caFile = ToCp1252(m_ca->text().trimmed());
    values.user = ToCp1252(m_user->text().trimmed());
    return values;
}

QString MqttBrokerFields::problem() const {
    if (m_active->isChecked() && !mqtt::ParseBrokerAddress(m_broker->text().trimmed().toStdString()))
        return QStringLiteral("Fehlerhafte Adresse des MQTT-Brokers.");
    return QString();
}

void MqttBrokerFields::update() {
    const bool on = m_active->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_broker, m_tls, m_user, m_password})
        w->setEnabled(on);
    for (QWidget* w : m_ownRows)
        w->setEnabled(on);
    m_ca->setEnabled(on && m_tls->isChecked());
    const mqtt::PasswordFile stored = mqtt::ReadPasswordFile(MqttPasswordPath());
    m_removePassword->setEnabled(stored.status != mqtt::PasswordFile::Status::Missing);
    m_password->setPlaceholderText(stored.status == mqtt::PasswordFile::Status::Missing
                                       ? QStringLiteral("leer: ohne Passwort")
                                       : QStringLiteral("gespeichert; leer lassen: unverändert"));
}

void MqttBrokerFields::savePassword() {
    if (m_password->text().isEmpty())
        return;
    const stage::FileResult written =
        mqtt::WritePasswordFile(MqttPasswordPath(), m_password->text().toStdString());
    if (!written)
        throw stage::FileIoError(written.error); // the window stays open with what was entered
    m_password->clear();
    update();
}

void MqttBrokerFields::removePassword() {
    if (!AskQuestion(window(), window()->windowTitle(),
                     QStringLiteral("Das gespeicherte MQTT-Passwort entfernen?")))
        return;
    const stage::FileResult removed = stage::RemoveFile(MqttPasswordPath());
    update();
    if (!removed)
        throw stage::FileIoError(removed.error);
}

} // namespace ringcast::ui

#include "moc_mqttfields.cpp"
