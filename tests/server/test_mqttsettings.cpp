// The MQTT group of System/Einstellungen: what is checked, what goes into the settings file and what into the
// password file.
#include "mqtt/settings.h"
#include "server/UEinstellungen.h"
#include "serverfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <sys/stat.h>

using namespace servertest;
using ringcast::server::TEinstellungen;

namespace {

class MqttSettingsTest : public ServerTest {
protected:
    std::string mqttSetting(const char* key) const { return stage::ReadSetting(settings(), "mqtt", key); }
    std::string passwordFile() const { return dir.file("Ringcast_Server.mqttpw"); }

    // Opens System/Einstellungen, lets fill() change the MQTT fields, clicks OK; true when the window closed.
    bool saveWith(TForm1& form, const std::function<void(TEinstellungen&)>& fill) {
        bool closed = false;
        whileModal(
            [&] {
                TEinstellungen& window = form.Einstellungen();
                fill(window);
                child<QPushButton>(window, "OkButton")->click();
                closed = !window.isVisible();
                status = window.statusText();
                if (!closed)
                    child<QPushButton>(window, "AbbrechenButton")->click();
            },
            [&] { form.action(QStringLiteral("Einstellungen1"))->trigger(); });
        return closed;
    }
    static QLineEdit* field(TEinstellungen& window, const char* name) {
        return child<QLineEdit>(window, name);
    }

    QString status;
};

TEST_F(MqttSettingsTest, SavedKeysAndThePasswordInAFileOfItsOwn) {
    auto form = makeForm();
    ASSERT_TRUE(saveWith(*form, [](TEinstellungen& w) {
        child<QCheckBox>(w, "mqttAktiv")->setChecked(true);
        field(w, "mqttBroker")->setText(QStringLiteral("broker.local"));
        child<QCheckBox>(w, "mqttTls")->setChecked(true);
        field(w, "mqttCa")->setText(QStringLiteral("/etc/ringcast/ca.pem"));
        field(w, "mqttBenutzer")->setText(QStringLiteral("haus"));
        field(w, "mqttPasswort")->setText(QStringLiteral("geheim;=[x]"));
        EXPECT_EQ(field(w, "mqttPasswort")->echoMode(), QLineEdit::Password);
        field(w, "mqttPraefix")->setText(QStringLiteral("haus/ringcast"));
        field(w, "mqttName")->setText(QStringLiteral("Büro"));
    }));
    EXPECT_EQ(mqttSetting("aktiv"), "1");
    EXPECT_EQ(mqttSetting("broker"), "broker.local");
    EXPECT_EQ(mqttSetting("tls"), "1");
    EXPECT_EQ(mqttSetting("ca"), "/etc/ringcast/ca.pem");
    EXPECT_EQ(mqttSetting("benutzer"), "haus");
    EXPECT_EQ(mqttSetting("praefix"), "haus/ringcast");
    EXPECT_EQ(mqttSetting("name"), "B\xFCro"); // the settings file's code page
    const mqtt::PasswordFile password = mqtt::ReadPasswordFile(passwordFile());
    ASSERT_EQ(password.status, mqtt::PasswordFile::Status::Loaded) << password.error;
    EXPECT_EQ(password.password, "geheim;=[x]");
    struct stat info {};
    ASSERT_EQ(::stat(passwordFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const stage::FileContent ini = stage::ReadFileContent(settings());
    EXPECT_EQ(ini.content.find("geheim"), std::string::npos);

    // Opened again: the fields come back, the password field stays empty and an empty one changes nothing.
    ASSERT_TRUE(saveWith(*form, [](TEinstellungen& w) {
        EXPECT_TRUE(child<QCheckBox>(w, "mqttAktiv")->isChecked());
        EXPECT_EQ(field(w, "mqttName")->text(), QStringLiteral("Büro"));
        EXPECT_TRUE(field(w, "mqttPasswort")->text().isEmpty());
    }));
    EXPECT_EQ(mqtt::ReadPasswordFile(passwordFile()).password, "geheim;=[x]");
    for (const QString& line : texts(*form))
        EXPECT_FALSE(line.contains(QStringLiteral("geheim"))) << line.toStdString();
}

TEST_F(MqttSettingsTest, UnusableSettingsKeepTheWindowOpen) {
    auto form = makeForm();
    struct Case {
        const char* broker;
        const char* prefix;
        const char* says;
    } cases[] = {
        {"", "ringcast", "Fehlerhafte Adresse des MQTT-Brokers."},
        {"broker:99999", "ringcast", "Fehlerhafte Adresse des MQTT-Brokers."},
        {"broker", "ring#cast", "Fehlerhaftes Themen-Präfix (ohne + und #)."},
        {"broker", "a//b", "Fehlerhaftes Themen-Präfix (ohne + und #)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broker + std::string(" ") + c.prefix);
        EXPECT_FALSE(saveWith(*form, [&](TEinstellungen& w) {
            child<QCheckBox>(w, "mqttAktiv")->setChecked(true);
            field(w, "mqttBroker")->setText(QString::fromUtf8(c.broker));
            field(w, "mqttPraefix")->setText(QString::fromUtf8(c.prefix));
        }));
        EXPECT_EQ(status, QString::fromUtf8(c.says));
        EXPECT_NE(mqttSetting("aktiv"), "1");
    }
    // Switched off, nothing of it is checked.
    EXPECT_TRUE(saveWith(*form, [](TEinstellungen& w) {
        child<QCheckBox>(w, "mqttAktiv")->setChecked(false);
        field(w, "mqttBroker")->setText(QStringLiteral("broker:99999"));
    }));
    EXPECT_EQ(mqttSetting("aktiv"), "0");
}

TEST_F(MqttSettingsTest, APasswordFileOthersCanReadIsReportedAndNothingIsSent) {
    ASSERT_TRUE(stage::WriteSetting(settings(), "mqtt", "aktiv", "1"));
    ASSERT_TRUE(stage::WriteSetting(settings(), "mqtt", "broker", "127.0.0.1:1"));
    testsupport::WriteWholeFile(passwordFile(), "geheim\n");
    ASSERT_EQ(::chmod(passwordFile().c_str(), 0644), 0);
    auto form = makeForm();
    const QStringList reports = afterBanner(*form).filter(QStringLiteral("! "));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(
        reports.first().endsWith(QStringLiteral("Die Anrufe werden nicht an den MQTT-Broker gemeldet.")))
        << reports.first().toStdString();
    EXPECT_FALSE(reports.first().contains(QStringLiteral("geheim")));
}

} // namespace
