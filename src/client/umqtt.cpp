#include "client/umqtt.h"

#include "mqtt/settings.h"
#include "mqtt/subscriber.h"
#include "stage/settings.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ringcast::client {
namespace {

const char* const Section = "mqtt";

std::string setting(const char* key) {
    return ui::ReadSettingOrDefault(Section, key);
}

// The topic filter as MQTT allows it: not empty, "#" only as the last level, "+" and "#" only as whole
// levels.
bool validTopicFilter(const std::string& filter) {
    if (filter.empty() || filter.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = filter.find('/', start);
        const std::string level =
            filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if ((level.find('+') != std::string::npos && level != "+") ||
            (level.find('#') != std::string::npos && (level != "#" || end != std::string::npos)))
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

ClientMqttConfig ReadClientMqttConfig() {
    ClientMqttConfig config;
    config.active = setting("aktiv") == "1";
    config.broker = setting("broker");
    config.tls = setting("tls") == "1";
    config.caFile = setting("ca");
    config.user = setting("benutzer");
    config.topic = setting("thema");
    if (config.topic.empty())
        config.topic = mqtt::DefaultCallFilter;
    return config;
}

std::string ClientMqttPasswordPath() {
    return stage::ProgramBasePath() + "mqttpw";
}

TMqtt::TMqtt(LogSink log, QWidget* parent) : QDialog(parent, ui::FixedWindowFlags()), m_log(std::move(log)) {
    setObjectName(QStringLiteral("Mqtt"));

    m_active = new QCheckBox(QStringLiteral("Anrufe auch über einen MQTT-Broker empfangen"), this);
    m_active->setObjectName(QStringLiteral("mqttAktiv"));
    auto singleLine = [this](const char* name, const QString& placeholder) {
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        field->setPlaceholderText(placeholder);
        ui::KeepOnOneLine(field); // each becomes a line of the settings file (or the password file)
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
    m_topic = singleLine("mqttThema", QString::fromLatin1(mqtt::DefaultCallFilter));

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_password, 1);
    passwordRow->addWidget(m_removePassword);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Broker (Adresse:Port):"), m_broker);
    form->addRow(QString(), m_tls);
    form->addRow(QStringLiteral("CA-Datei:"), m_ca);
    form->addRow(QStringLiteral("Benutzer:"), m_user);
    form->addRow(QStringLiteral("Passwort:"), passwordRow);
    form->addRow(QStringLiteral("Thema:"), m_topic);

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("OkButton"));
    m_abbrechen = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_abbrechen->setObjectName(QStringLiteral("AbbrechenButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_abbrechen);
    m_status = new QStatusBar(this);
    m_status->setObjectName(QStringLiteral("StatusBar1"));
    m_status->setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addWidget(m_active);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_status);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_broker->setMinimumWidth(280);

    connect(m_active, &QCheckBox::toggled, this, &TMqtt::updateFields);
    connect(m_tls, &QCheckBox::toggled, this, &TMqtt::updateFields);
    connect(m_removePassword, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { PasswortEntfernenClick(); }); });
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

void TMqtt::laden() {
    const ClientMqttConfig config = ReadClientMqttConfig();
    m_active->setChecked(config.active);
    m_broker->setText(ui::FromCp1252(config.broker));
    m_tls->setChecked(config.tls);
    m_ca->setText(ui::FromCp1252(config.caFile));
    m_user->setText(ui::FromCp1252(config.user));
    m_password->clear();
    m_topic->setText(ui::FromCp1252(config.topic));
    updateFields();
    setStatus(QString());
}

void TMqtt::updateFields() {
    const bool on = m_active->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_broker, m_tls, m_user, m_password, m_topic})
        w->setEnabled(on);
    m_ca->setEnabled(on && m_tls->isChecked());
    const mqtt::PasswordFile stored = mqtt::ReadPasswordFile(ClientMqttPasswordPath());
    m_removePassword->setEnabled(stored.status != mqtt::PasswordFile::Status::Missing);
    m_password->setPlaceholderText(stored.status == mqtt::PasswordFile::Status::Missing
                                       ? QStringLiteral("leer: ohne Passwort")
                                       : QStringLiteral("gespeichert; leer lassen: unverändert"));
}

QString TMqtt::statusText() const {
    return m_status->currentMessage();
}

void TMqtt::setStatus(const QString& text) {
    if (text.isEmpty())
        m_status->clearMessage();
    else
        m_status->showMessage(text);
}

bool TMqtt::speichern() {
    // A new password goes to its own file first: settings that name a broker should find its password.
    if (!m_password->text().isEmpty()) {
        const stage::FileResult written =
            mqtt::WritePasswordFile(ClientMqttPasswordPath(), m_password->text().toStdString());
        if (!written)
            throw stage::FileIoError(written.error); // the window stays open with what was entered
        m_password->clear();
    }
    ui::SettingsWrites writes;
    writes.write(Section, "aktiv", m_active->isChecked() ? "1" : "0");
    writes.write(Section, "broker", ui::ToCp1252(m_broker->text().trimmed()));
    writes.write(Section, "tls", m_tls->isChecked() ? "1" : "0");
    writes.write(Section, "ca", ui::ToCp1252(m_ca->text().trimmed()));
    writes.write(Section, "benutzer", ui::ToCp1252(m_user->text().trimmed()));
    writes.write(Section, "thema", ui::ToCp1252(m_topic->text().trimmed()));
    return !writes.failed();
}

void TMqtt::OkClick() {
    if (m_active->isChecked()) {
        QString problem;
        if (!mqtt::ParseBrokerAddress(m_broker->text().trimmed().toStdString()))
            problem = QStringLiteral("Fehlerhafte Adresse des MQTT-Brokers.");
        else if (!validTopicFilter(m_topic->text().trimmed().toStdString()))
            problem = QStringLiteral("Fehlerhaftes Thema.");
        if (!problem.isEmpty()) {
            ui::Beep();
            setStatus(problem);
            return;
        }
    }
    if (!speichern())
        return;
    if (m_log.debug())
        m_log.log(QStringLiteral("MQTT-Einstellungen gespeichert."));
    setStatus(QString());
    accept();
}

void TMqtt::AbbrechenClick() {
    laden();
    reject();
}

void TMqtt::PasswortEntfernenClick() {
    if (!ui::AskQuestion(this, windowTitle(), QStringLiteral("Das gespeicherte MQTT-Passwort entfernen?")))
        return;
    const stage::FileResult removed = stage::RemoveFile(ClientMqttPasswordPath());
    updateFields();
    if (!removed)
        throw stage::FileIoError(removed.error);
}

} // namespace ringcast::client
