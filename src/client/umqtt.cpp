/*
 * Lets the user edit the broker connection and topic filter in a modal window, and reads the same
 * settings back for callers that need no window. laden fills the fields through
 * ReadClientMqttConfig. Ok checks the entries, stores them with speichern and closes the window
 * only when both succeed, while Abbrechen puts the stored values back before closing. The
 * constructor does not call laden, so the owner has to do that before showing the window.
 */
#include "client/umqtt.h"

#include "mqtt/subscriber.h"
#include "stage/settings.h"
#include "ui/codepage.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ringcast::client {
namespace {

// The topic filter as MQTT allows it: not empty, "#" only as the last level, "+" and "#" only as whole
// levels.
bool validTopicFilter(const std::string& filter) {
    // A null character is refused too, because MQTT forbids it in topic filters.
    if (filter.empty() || filter.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        // "ringcast/+/call" is cut into "ringcast", "+" and "call" and passes. "a/#" passes
        // because no slash follows the "#", while "#/a" and "a+/b" fail. A trailing slash gives an
        // empty last level, which is allowed.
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
    config.broker = ui::ReadMqttBrokerValues();
    config.topic = ui::ReadSettingOrDefault(ui::MqttSection, "thema");
    // A missing or blank entry becomes the default here, so callers never have to handle an empty
    // topic.
    if (config.topic.empty())
        config.topic = mqtt::DefaultCallFilter;
    return config;
}

TMqtt::TMqtt(LogSink log, QWidget* parent) : QDialog(parent, ui::FixedWindowFlags()), m_log(std::move(log)) {
    setObjectName(QStringLiteral("Mqtt"));

    m_fields = new ui::MqttBrokerFields(QStringLiteral("Anrufe auch über einen MQTT-Broker empfangen"), this);
    m_topic = new QLineEdit(this);
    m_topic->setObjectName(QStringLiteral("mqttThema"));
    m_topic->setPlaceholderText(QString::fromLatin1(mqtt::DefaultCallFilter));
    ui::KeepOnOneLine(m_topic);
    m_fields->addRow(QStringLiteral("Thema:"), m_topic);

    const ui::DialogFooter footer = ui::MakeDialogFooter(this);
    m_ok = footer.ok;
    m_abbrechen = footer.abbrechen;
    m_status = footer.status;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addWidget(m_fields);
    layout->addLayout(footer.buttons);
    layout->addWidget(m_status);
    // The window takes the layout's size hint and cannot be resized, so the topic field's minimum
    // width below helps to set its width.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_topic->setMinimumWidth(280);

    // Qt does not support exceptions leaving a slot, so the handlers run through ReportErrors
    // instead of being connected directly.
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

void TMqtt::laden() {
    const ClientMqttConfig config = ReadClientMqttConfig();
    m_fields->load(config.broker);
    m_topic->setText(ui::FromCp1252(config.topic));
    setStatus(QString());
}

QString TMqtt::statusText() const {
    return m_status->currentMessage();
}

void TMqtt::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

bool TMqtt::speichern() {
    // A new password goes to its own file first: settings that name a broker should find its password.
    m_fields->savePassword();
    ui::SettingsWrites writes;
    ui::WriteMqttBrokerValues(writes, m_fields->values());
    writes.write(ui::MqttSection, "thema", ui::ToCp1252(m_topic->text().trimmed()));
    return !writes.failed();
}

void TMqtt::OkClick() {
    QString problem = m_fields->problem();
    // The topic is checked only while the broker is switched on, so an unfinished one can be
    // stored with MQTT off. A problem in the broker fields is shown first.
    if (problem.isEmpty() && m_fields->values().active &&
        !validTopicFilter(m_topic->text().trimmed().toStdString()))
        problem = QStringLiteral("Fehlerhaftes Thema.");
    if (!problem.isEmpty()) {
        ui::Beep();
        setStatus(problem);
        return;
    }
    // After a failed write the window stays open with the entries still in it.
    if (!speichern())
        return;
    if (m_log.debug())
        m_log.log(QStringLiteral("MQTT-Einstellungen gespeichert."));
    setStatus(QString());
    accept();
}

void TMqtt::AbbrechenClick() {
    // The window object is reused, so discarded edits would otherwise show up again at the next
    // opening.
    laden();
    reject();
}

} // namespace ringcast::client

#include "moc_umqtt.cpp"
