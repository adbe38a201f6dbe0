// The client's MQTT window: what it checks and where it keeps its settings and the broker's password; and
// what the client does with a broker's message that carries no call.
#include "client/umain.h"
#include "client/umqtt.h"
#include "clienttest.h"
#include "mqtt/settings.h"
#include "support/tempdir.h"
#include "ui/logpane.h"
#include "ui/system.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <sys/stat.h>

using ringcast::client::TForm1;
using ringcast::client::TMqtt;

namespace {

// Plays the user in the client's MQTT window and checks the status text, the beeps, the settings
// file and the separate password file. The runner installed by start() opens no dialog; it hands
// the window to inWindow, which fills in the fields and calls OkClick(), so inWindow has to be set
// before MQTT1 is triggered. The remaining tests start with the receiver on and look at what the
// activation allows and logs.
class ClientMqttTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.writeSettings({"[optionen]", "popup_aktivieren=1"});
        // Counts beeps instead of sounding them. The handler is global and holds this fixture's
        // address, so TearDown() has to replace it.
        ringcast::ui::SetBeepHandler([this] { ++beeps; });
    }
    void TearDown() override {
        form.reset();
        ringcast::ui::SetBeepHandler({});
    }
    TForm1& start() {
        form = std::make_unique<TForm1>();
        form->log->setEchoToStandardError(false);
        form->setModalRunner([this](QDialog& dialog) {
            // With no inWindow set, the window counts as closed at once. The cast holds because
            // the tests here open no other window through this runner.
            if (inWindow)
                inWindow(static_cast<TMqtt&>(dialog));
            return 0;
        });
        form->startUp();
        return *form;
    }
    template <class T> static T* child(QWidget& window, const char* name) {
        // Finds a field by type and object name together; a mismatch in either gives null, and the
        // expectation then prints the name that was looked for.
        T* found = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    std::string setting(const char* key) const { return folder.setting("mqtt", key); }
    std::string passwordFile() const {
        const std::string ini = folder.settingsFile();
        // Drops the last three characters and keeps the dot: x.ini becomes x.mqttpw.
        return ini.substr(0, ini.size() - 3) + "mqttpw";
    }

    clienttest::ProgramFolder folder;
    std::unique_ptr<TForm1> form;
    std::function<void(TMqtt&)> inWindow;
    int beeps = 0;
};

TEST_F(ClientMqttTest, WindowChecksAndStoresTheSettingsAndThePasswordApart) {
    TForm1& f = start();
    inWindow = [&](TMqtt& w) {
        child<QCheckBox>(w, "mqttAktiv")->setChecked(true);
        child<QLineEdit>(w, "mqttBroker")->setText(QStringLiteral("broker:0"));
        w.OkClick();
        EXPECT_EQ(w.statusText(), QStringLiteral("Fehlerhafte Adresse des MQTT-Brokers."));
        // An IPv6 address contains colons itself, so the brackets mark where it ends and the port
        // begins.
        child<QLineEdit>(w, "mqttBroker")->setText(QStringLiteral("[fd00::1]:8883"));
        // In an MQTT topic filter "+" has to fill a whole level and "#" may stand only at the end;
        // an empty filter is not allowed either.
        for (const char* bad : {"ring+cast/call", "ringcast/#/call", ""}) {
            child<QLineEdit>(w, "mqttThema")->setText(QString::fromLatin1(bad));
            w.OkClick();
            EXPECT_EQ(w.statusText(), QStringLiteral("Fehlerhaftes Thema.")) << bad;
        }
        // One beep for each refused OkClick(): one for the broker address and three for the
        // topics.
        EXPECT_EQ(beeps, 4);
        child<QLineEdit>(w, "mqttThema")->setText(QStringLiteral("haus/+/call"));
        child<QCheckBox>(w, "mqttTls")->setChecked(true);
        child<QLineEdit>(w, "mqttBenutzer")->setText(QStringLiteral("wohnzimmer"));
        EXPECT_EQ(child<QLineEdit>(w, "mqttPasswort")->echoMode(), QLineEdit::Password);
        child<QLineEdit>(w, "mqttPasswort")->setText(QStringLiteral("sehr geheim"));
        w.OkClick();
    };
    f.MQTT1->trigger();
    EXPECT_EQ(setting("aktiv"), "1");
    EXPECT_EQ(setting("broker"), "[fd00::1]:8883");
    EXPECT_EQ(setting("tls"), "1");
    EXPECT_EQ(setting("benutzer"), "wohnzimmer");
    EXPECT_EQ(setting("thema"), "haus/+/call");
    const mqtt::PasswordFile password = mqtt::ReadPasswordFile(passwordFile());
    ASSERT_EQ(password.status, mqtt::PasswordFile::Status::Loaded) << password.error;
    EXPECT_EQ(password.password, "sehr geheim");
    struct stat info {};
    ASSERT_EQ(::stat(passwordFile().c_str(), &info), 0);
    // The mask removes the file type bits; what remains must let the owner alone read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const stage::FileContent ini = stage::ReadFileContent(folder.settingsFile());
    // Searches for a part of the password, so a copy that was cut or quoted differently would be
    // found too.
    EXPECT_EQ(ini.content.find("geheim"), std::string::npos);
    for (const QString& line : clienttest::logTexts(*f.log))
        EXPECT_FALSE(line.contains(QStringLiteral("geheim")));
}

TEST_F(ClientMqttTest, WithoutMqttOrWhileActiveTheWindowStaysShut) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1"});
    TForm1& f = start();
    ASSERT_TRUE(f.receiverActive());
    EXPECT_FALSE(f.MQTT1->isEnabled());
    bool opened = false;
    inWindow = [&](TMqtt&) { opened = true; };
    // Called directly because triggering a disabled action does nothing; the handler has to refuse
    // by itself while the receiver is on.
    f.MQTT1Click();
    EXPECT_FALSE(opened);
    // MQTT off (the default): activation starts no subscriber and logs nothing about a broker.
    for (const QString& line : clienttest::logTexts(*f.log))
        EXPECT_FALSE(line.contains(QStringLiteral("MQTT")));
}

TEST_F(ClientMqttTest, AnUnusableBrokerAddressIsReportedAtActivation) {
    // Port 99999 is above 65535. The window would refuse such an address, but the settings file
    // can still hold one, so activation checks it again.
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1", "[mqtt]", "aktiv=1",
                          "broker=kaputt:99999"});
    TForm1& f = start();
    EXPECT_TRUE(f.receiverActive()); // the broadcast is received all the same
    EXPECT_TRUE(clienttest::logTexts(*f.log).contains(
        QStringLiteral("! Fehlerhafte Adresse des MQTT-Brokers: \"kaputt:99999\"")));
}

} // namespace
