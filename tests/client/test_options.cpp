// The options window: loading and storing the settings, the enabling rules, "Ok", "Abbrechen", the close
// box and the fixed size.
#include "clienttest.h"

#include "client/autostart.h"
#include "client/hostport.h"
#include "client/umqtt.h"
#include "client/uoptionen.h"
#include "client/updown.h"
#include "client/uschluessel.h"
#include "stage/files.h"
#include "ui/errorreport.h"
#include "ui/system.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

using ringcast::client::TForm2;
using ringcast::client::UpDown;

namespace {

class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override {
        ringcast::ui::SetErrorLogSink({});
        ringcast::ui::SetMessageBoxHandler({});
    }
    TForm2& form() {
        if (!m_form)
            m_form = std::make_unique<TForm2>(ringcast::client::LogSink{
                [this](const QString& text) { logged.append(text); }, [this] { return debug; }});
        return *m_form;
    }
    std::string stored(const std::string& key) const { return folder.setting("optionen", key); }

    struct Enabled {
        bool schliessen, timeout, updown, label1;
        bool operator==(const Enabled&) const = default;
    };
    Enabled enabled() {
        return {form().popups_schliessen->isEnabled(), form().popups_timeout->isEnabled(),
                form().UpDown1->isEnabled(), form().Label1->isEnabled()};
    }

    clienttest::ProgramFolder folder;
    QStringList logged;
    bool debug = false;
    std::unique_ptr<TForm2> m_form;
};

TEST_F(OptionsTest, InitialWindowAndFirstRunWithoutSettingsFile) {
    TForm2& f = form();
    EXPECT_EQ(f.objectName(), "Form2");
    EXPECT_EQ(f.Label2->text(), "Netzwerkadapter und Port");
    EXPECT_EQ(f.popups_aktivieren->text(), "Popups aktivieren");
    EXPECT_EQ(f.popups_schliessen->text(), "Popups automatisch schließen");
    EXPECT_EQ(f.Label1->text(), "Sekunden");
    EXPECT_EQ(f.minimiert_starten->text(), "minimiert starten");
    EXPECT_EQ(f.automatisch_aktivieren->text(), "automatisch aktivieren");
    EXPECT_EQ(f.Button1->text(), "Ok");
    EXPECT_EQ(f.Button2->text(), "Abbrechen");
    EXPECT_EQ(f.popups_timeout->text(), "7");
    EXPECT_TRUE(f.popups_timeout->isReadOnly());
    EXPECT_EQ(f.UpDown1->position(), 7);
    for (const char* name :
         {"host_und_port", "popups_aktivieren", "popups_schliessen", "popups_timeout", "UpDown1", "Label1",
          "Label2", "minimiert_starten", "automatisch_aktivieren", "StatusBar1", "Button1", "Button2"})
        EXPECT_NE(f.findChild<QWidget*>(name), nullptr) << name;

    f.laden();
    EXPECT_FALSE(f.minimiert_starten->isChecked());
    EXPECT_FALSE(f.automatisch_aktivieren->isChecked());
    EXPECT_FALSE(f.popups_aktivieren->isChecked());
    EXPECT_FALSE(f.popups_schliessen->isChecked());
    EXPECT_EQ(f.UpDown1->position(), 1);
    EXPECT_EQ(f.popups_timeout->text(), "1");
    EXPECT_EQ(f.host_und_port->text(), "0.0.0.0:2727");
    // Loading changed no check box, so no rule ran and everything stays enabled.
    EXPECT_EQ(enabled(), (Enabled{true, true, true, true}));
    EXPECT_TRUE(logged.isEmpty());
}

struct LoadCase {
    std::vector<std::string> lines;
    bool minimiert, automatisch, aktivieren, schliessen;
    int timeout;
    const char* hostAndPort;
};

TEST_F(OptionsTest, LoadsEachKeyByItsRule) {
    const std::vector<LoadCase> cases = {
        {{"[optionen]", "popup_aktivieren=1"}, false, false, true, false, 1, "0.0.0.0:2727"},
        // The key is spelled without the "s"; the spelling of the control is ignored.
        {{"[optionen]", "popups_aktivieren=1"}, false, false, false, false, 1, "0.0.0.0:2727"},
        {{"[optionen]", "minimiert_starten=1", "automatisch_aktivieren=1", "popups_schliessen=1"},
         true,
         true,
         false,
         true,
         1,
         "0.0.0.0:2727"},
        {{"[optionen]", "minimiert_starten=true", "automatisch_aktivieren=01", "popups_schliessen= 1"},
         false,
         false,
         false,
         false,
         1,
         "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=0"}, false, false, false, false, 1, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=-12"}, false, false, false, false, 1, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=zehn"}, false, false, false, false, 1, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=601"}, false, false, false, false, 600, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=99999999999"}, false, false, false, false, 600, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=42"}, false, false, false, false, 42, "0.0.0.0:2727"},
        {{"[optionen]", "popups_timeout=$10"}, false, false, false, false, 16, "0.0.0.0:2727"},
        {{"[optionen]", "host=192.168.1.5", "port=2800"}, false, false, false, false, 1, "192.168.1.5:2800"},
        {{"[optionen]", "host=10.0.0.1"}, false, false, false, false, 1, "10.0.0.1:2727"},
        {{"[optionen]", "port=5000"}, false, false, false, false, 1, "0.0.0.0:5000"},
        {{"[optionen]", "port=27:28"}, false, false, false, false, 1, "0.0.0.0:27:28"},
        // Keys of another section do not count.
        {{"[Window->Form2]", "popup_aktivieren=1", "port=1"}, false, false, false, false, 1, "0.0.0.0:2727"},
    };
    for (const LoadCase& c : cases) {
        folder.writeSettings(c.lines);
        m_form.reset();
        TForm2& f = form();
        f.laden();
        std::string label = c.lines.back();
        EXPECT_EQ(f.minimiert_starten->isChecked(), c.minimiert) << label;
        EXPECT_EQ(f.automatisch_aktivieren->isChecked(), c.automatisch) << label;
        EXPECT_EQ(f.popups_aktivieren->isChecked(), c.aktivieren) << label;
        EXPECT_EQ(f.popups_schliessen->isChecked(), c.schliessen) << label;
        EXPECT_EQ(f.UpDown1->position(), c.timeout) << label;
        EXPECT_EQ(f.timeout(), c.timeout) << label;
        EXPECT_EQ(f.popups_timeout->text(), QString::number(c.timeout)) << label;
        EXPECT_EQ(f.host_und_port->text(), c.hostAndPort) << label;
    }
}

TEST_F(OptionsTest, LoadsNonAsciiAddressTextThroughTheCodePage) {
    folder.writeSettings({"[optionen]", "host=M\xfcller"});
    form().laden();
    EXPECT_EQ(form().host_und_port->text(), QStringLiteral("Müller:2727"));
}

struct StoreCase {
    const char* hostAndPort;
    const char* host;
    const char* port;
};

TEST_F(OptionsTest, StoresEveryControlUnderItsKey) {
    TForm2& f = form();
    f.laden();
    f.minimiert_starten->setChecked(true);
    f.automatisch_aktivieren->setChecked(false);
    f.popups_aktivieren->setChecked(true);
    f.popups_schliessen->setChecked(true);
    f.UpDown1->setPosition(33);
    f.host_und_port->setText("192.168.0.7:2727");
    f.speichern();
    EXPECT_EQ(stored("minimiert_starten"), "1");
    EXPECT_EQ(stored("automatisch_aktivieren"), "0");
    EXPECT_EQ(stored("popup_aktivieren"), "1");
    EXPECT_EQ(stored("popups_aktivieren"), "");
    EXPECT_EQ(stored("popups_schliessen"), "1");
    EXPECT_EQ(stored("popups_timeout"), "33");
    EXPECT_EQ(stored("host"), "192.168.0.7");
    EXPECT_EQ(stored("port"), "2727");

    // There is no validation: the address field is split at its first ":" and stored as it is.
    const std::vector<StoreCase> cases = {
        {"abc", "", "abc"},    {"1.2.3.4:27:28", "1.2.3.4", "27:28"}, {":", "", ""},
        {"host:", "host", ""}, {"M\u00fcller:1", "M\xfcller", "1"},
    };
    for (const StoreCase& c : cases) {
        f.host_und_port->setText(QString::fromUtf8(c.hostAndPort));
        f.speichern();
        EXPECT_EQ(stored("host"), c.host) << c.hostAndPort;
        EXPECT_EQ(stored("port"), c.port) << c.hostAndPort;
    }

    // An address text without ":" comes back with the default address in front.
    f.host_und_port->setText("abc");
    f.speichern();
    f.laden();
    EXPECT_EQ(f.host_und_port->text(), "0.0.0.0:abc");
    EXPECT_TRUE(f.popups_aktivieren->isChecked());
    EXPECT_EQ(f.UpDown1->position(), 33);
}

TEST_F(OptionsTest, DebugModeLogsLoadingAndStoring) {
    form().laden();
    form().speichern();
    EXPECT_TRUE(logged.isEmpty());
    debug = true;
    form().laden();
    form().speichern();
    EXPECT_EQ(logged, QStringList({"Optionen geladen.", "Optionen gespeichert."}));
}

// A settings file that cannot be written (a folder in its place, which no write replaces, not even root's):
// the save is reported once, and the debug log does not claim it worked.
TEST_F(OptionsTest, DebugLogSaysSavedOnlyWhenTheSettingsFileWasWritten) {
    debug = true;
    QStringList boxes;
    ringcast::ui::SetMessageBoxHandler([&boxes](QWidget*, const QString&, const QString& text,
                                                ringcast::ui::MessageKind) { boxes.append(text); });
    ringcast::ui::SetErrorLogSink([this](const QString& text) { logged.append(text); });
    std::filesystem::create_directory(folder.settingsFile());

    TForm2& f = form();
    f.host_und_port->setText(QStringLiteral("10.0.0.1:3000"));
    EXPECT_FALSE(f.speichern());
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Die Datei \"") +
                                    QString::fromStdString(folder.settingsFile()) +
                                    QStringLiteral("\" konnte ")))
        << boxes[0].toStdString();
    EXPECT_EQ(logged, QStringList{QStringLiteral("! ") + boxes[0]});
    EXPECT_TRUE(std::filesystem::is_directory(folder.settingsFile()));

    // Once the file can be written, the same save works and says so.
    std::filesystem::remove(folder.settingsFile());
    boxes.clear();
    logged.clear();
    EXPECT_TRUE(f.speichern());
    EXPECT_EQ(logged, QStringList{QStringLiteral("Optionen gespeichert.")});
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(stored("port"), "3000");
}

// ---- single-line fields ----

// Pastes text into an emptied field as Ctrl+V does.
void pasteInto(QLineEdit* field, const QString& text) {
    field->clear();
    QApplication::clipboard()->setText(text);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
}

// What the user types into a field of these windows ends up as one line of a file (the settings file, the
// key file, the MQTT password file), where a line break would end the value and start a line of its own. A
// pasted line break becomes a blank there, each of CR and LF one, so the field stays one line. The call
// list's search field is not among them: its text is never stored.
TEST_F(OptionsTest, PastedLineBreaksBecomeBlanksInEveryFieldOfTheClientsWindows) {
    const ringcast::client::LogSink sink{[](const QString&) {}, [] { return false; }};
    ringcast::client::TMqtt mqtt(sink);
    ringcast::client::TSchluessel key(sink);
    QStringList pasted;
    for (QDialog* window :
         {static_cast<QDialog*>(&form()), static_cast<QDialog*>(&mqtt), static_cast<QDialog*>(&key)}) {
        // Every switch on, so that every field takes input (the broker's fields only with MQTT on).
        for (QCheckBox* box : window->findChildren<QCheckBox*>())
            box->setChecked(true);
        for (QLineEdit* field : window->findChildren<QLineEdit*>()) {
            if (field->isReadOnly())
                continue; // the seconds field, set by its arrows only
            const std::string name = field->objectName().toStdString();
            ASSERT_TRUE(field->isEnabled()) << name;
            pasted.append(field->objectName());
            pasteInto(field, QStringLiteral("a\nb"));
            EXPECT_EQ(field->text(), QStringLiteral("a b")) << name;
            pasteInto(field, QStringLiteral("a\r\nb\r\n"));
            EXPECT_EQ(field->text(), QStringLiteral("a  b  ")) << name;
        }
    }
    EXPECT_EQ(pasted, (QStringList{"host_und_port", "mqttBroker", "mqttCa", "mqttBenutzer", "mqttPasswort",
                                   "mqttThema", "schluessel"}));
}

TEST_F(OptionsTest, AnAddressPastedWithALineBreakIsStoredAsOneLine) {
    TForm2& f = form();
    f.laden();
    f.show();
    pasteInto(f.host_und_port, QStringLiteral("10.0.0.1:2727\r\nzweite Zeile"));
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(stored("host"), "10.0.0.1");
    EXPECT_EQ(stored("port"), "2727  zweite Zeile");
    // Nothing of the pasted text became a line of its own.
    const std::string file = testsupport::ReadWholeFile(folder.settingsFile());
    for (std::string_view line : stage::SplitLines(file))
        EXPECT_TRUE(line.empty() || line.front() == '[' || line.find('=') != std::string_view::npos) << line;
    // Read back the next time, it is the same one line; the port is read from its number.
    m_form.reset();
    form().laden();
    EXPECT_EQ(form().host_und_port->text(), QStringLiteral("10.0.0.1:2727  zweite Zeile"));
    EXPECT_EQ(ringcast::client::ListenPort(stored("port")), 2727);
}

TEST_F(OptionsTest, EnablingRulesWhenLoading) {
    // Only the box whose state changes runs its rule.
    folder.writeSettings({"[optionen]", "popup_aktivieren=0", "popups_schliessen=1"});
    form().laden();
    EXPECT_EQ(enabled(), (Enabled{true, true, true, true}));

    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "popups_schliessen=0"});
    m_form.reset();
    form().laden();
    EXPECT_EQ(enabled(), (Enabled{true, false, false, false}));

    // Both on: the first rule runs while "schliessen" is still off and disables "Sekunden"; the second
    // rule leaves that label alone.
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "popups_schliessen=1"});
    m_form.reset();
    form().laden();
    EXPECT_EQ(enabled(), (Enabled{true, true, true, false}));
}

TEST_F(OptionsTest, EnablingRulesOnClicks) {
    TForm2& f = form();
    f.laden();
    f.show();
    auto click = [](QCheckBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    };

    click(f.popups_aktivieren); // on, schliessen off
    EXPECT_TRUE(f.popups_aktivieren->isChecked());
    EXPECT_EQ(enabled(), (Enabled{true, false, false, false}));
    click(f.popups_schliessen); // on: its rule leaves Label1 alone
    EXPECT_TRUE(f.popups_schliessen->isChecked());
    EXPECT_EQ(enabled(), (Enabled{true, true, true, false}));
    click(f.popups_aktivieren); // off
    EXPECT_EQ(enabled(), (Enabled{false, false, false, false}));
    click(f.popups_aktivieren); // on again, both checked
    EXPECT_EQ(enabled(), (Enabled{true, true, true, true}));
    click(f.popups_schliessen); // off
    EXPECT_EQ(enabled(), (Enabled{true, false, false, true}));
    f.hide();
}

TEST_F(OptionsTest, OkStoresAndCloses) {
    TForm2& f = form();
    f.laden();
    f.show();
    f.popups_aktivieren->setChecked(true);
    f.host_und_port->setText("0.0.0.0:3000");
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.result(), QDialog::Accepted);
    EXPECT_EQ(stored("popup_aktivieren"), "1");
    EXPECT_EQ(stored("port"), "3000");
}

TEST_F(OptionsTest, CloseBoxKeepsEditsWithoutStoringAndAbbrechenRestoresTheFile) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "popups_timeout=20", "host=", "port=2727"});
    TForm2& f = form();
    f.laden();

    f.show();
    f.popups_aktivieren->setChecked(false);
    f.UpDown1->setPosition(99);
    f.host_und_port->setText("127.0.0.1:4000");
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(f.isVisible());
    // The edits stay in the controls, and the other windows read them from there.
    EXPECT_FALSE(f.popupsAktivieren());
    EXPECT_EQ(f.timeout(), 99);
    EXPECT_EQ(f.hostUndPort(), "127.0.0.1:4000");
    EXPECT_EQ(stored("popup_aktivieren"), "1");
    EXPECT_EQ(stored("popups_timeout"), "20");
    // ... and what the popup and the receiver use is what the window shows.
    EXPECT_FALSE(f.options().popups);
    EXPECT_EQ(f.options().timeout, 99);
    EXPECT_EQ(f.options().hostUndPort, "127.0.0.1:4000");

    // Esc leaves the window the same way.
    f.show();
    f.UpDown1->setPosition(42);
    QTest::keyClick(&f, Qt::Key_Escape);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.options().timeout, 42);
    EXPECT_EQ(stored("popups_timeout"), "20");

    f.show();
    f.minimiert_starten->setChecked(true);
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.result(), QDialog::Rejected);
    EXPECT_TRUE(f.popupsAktivieren());
    EXPECT_FALSE(f.minimiert_starten->isChecked());
    EXPECT_EQ(f.timeout(), 20);
    EXPECT_EQ(f.hostUndPort(), "0.0.0.0:2727");
    EXPECT_EQ(f.options().hostUndPort, "0.0.0.0:2727");
    EXPECT_EQ(f.options().timeout, 20);
    EXPECT_EQ(stored("minimiert_starten"), "");
}

TEST_F(OptionsTest, SizeSnapsBackAndPositionIsKept) {
    TForm2& f = form();
    EXPECT_EQ(f.size(), QSize(330, 285));
    f.resize(500, 400);
    EXPECT_EQ(f.size(), QSize(330, 285));

    folder.writeSettings({"[Window->Form2]", "CoordX=40", "CoordY=50"});
    f.show();
    EXPECT_EQ(f.pos(), QPoint(40, 50));
    f.move(70, 80);
    f.hide();
    EXPECT_EQ(folder.setting("Window->Form2", "CoordX"), "70");
    EXPECT_EQ(folder.setting("Window->Form2", "CoordY"), "80");
}

TEST_F(OptionsTest, SpinControlStaysInRangeAndDrivesTheField) {
    TForm2& f = form();
    f.UpDown1->setPosition(700);
    EXPECT_EQ(f.UpDown1->position(), 600);
    EXPECT_EQ(f.popups_timeout->text(), "600");
    f.UpDown1->upButton()->click(); // no wrap-around
    EXPECT_EQ(f.UpDown1->position(), 600);
    f.UpDown1->stepBy(-1000);
    EXPECT_EQ(f.UpDown1->position(), 1);
    f.UpDown1->downButton()->click();
    EXPECT_EQ(f.UpDown1->position(), 1);
    f.UpDown1->upButton()->click();
    EXPECT_EQ(f.popups_timeout->text(), "2");
}

// "mit der Anmeldung starten": "Ok" writes the session's autostart entry for this program when the box is
// ticked and removes it when the box is cleared; the box shows whether the entry is there. Off at first, and
// then "Ok" writes nothing and makes no folder.
TEST_F(OptionsTest, StartWithTheSessionWritesAndRemovesTheAutostartEntry) {
    namespace fs = std::filesystem;
    const fs::path config = fs::path(folder.settingsFile()).parent_path() / "config";
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const bool wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
    struct Restore {
        const QByteArray& value;
        bool set;
        ~Restore() { set ? qputenv("XDG_CONFIG_HOME", value) : qunsetenv("XDG_CONFIG_HOME"); }
    } restore{saved, wasSet};
    const fs::path entry = config / "autostart" / "org.example.ringcast.Client.desktop";
    auto ok = [this] {
        form().show();
        QTest::mouseClick(form().Button1, Qt::LeftButton);
        EXPECT_EQ(form().result(), QDialog::Accepted);
    };

    TForm2& f = form();
    ASSERT_NE(f.findChild<QCheckBox*>("mit_der_anmeldung_starten"), nullptr);
    EXPECT_EQ(f.mit_der_anmeldung_starten->text(), "mit der Anmeldung starten");
    f.laden();
    EXPECT_FALSE(f.mit_der_anmeldung_starten->isChecked());
    ok();
    EXPECT_FALSE(fs::exists(config));

    f.show();
    QTest::mouseClick(f.mit_der_anmeldung_starten, Qt::LeftButton);
    ok();
    const stage::FileContent written = stage::ReadFileContent(entry.string());
    ASSERT_EQ(written.status, stage::FileContent::Status::Loaded);
    const std::string program = ringcast::client::RunningProgramFile();
    EXPECT_NE(written.content.find("\nExec=\"" + program + "\"\n"), std::string::npos) << written.content;
    EXPECT_EQ(written.content.rfind("[Desktop Entry]\n", 0), 0U) << written.content;
    EXPECT_EQ(fs::status(config / "autostart").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(stored("popup_aktivieren"), "0"); // the settings are saved as before

    // Shown at the next load; "Abbrechen" leaves the entry and shows it again.
    f.laden();
    EXPECT_TRUE(f.mit_der_anmeldung_starten->isChecked());
    f.show();
    QTest::mouseClick(f.mit_der_anmeldung_starten, Qt::LeftButton);
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(f.mit_der_anmeldung_starten->isChecked());

    f.show();
    QTest::mouseClick(f.mit_der_anmeldung_starten, Qt::LeftButton);
    ok();
    EXPECT_FALSE(fs::exists(entry));
    f.laden();
    EXPECT_FALSE(f.mit_der_anmeldung_starten->isChecked());

    // Something else in the entry's place is reported and left alone; the box shows no entry.
    QStringList boxes;
    ringcast::ui::SetMessageBoxHandler([&boxes](QWidget*, const QString&, const QString& text,
                                                ringcast::ui::MessageKind) { boxes.append(text); });
    fs::create_directory(entry);
    f.laden();
    EXPECT_FALSE(f.mit_der_anmeldung_starten->isChecked());
    f.mit_der_anmeldung_starten->setChecked(true);
    EXPECT_FALSE(f.speichern());
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(entry.string()))) << boxes[0].toStdString();
    EXPECT_TRUE(fs::is_directory(entry));
}

// The program's path as one argument of the entry's Exec line, whatever its characters; a path that would
// break the entry (a line end starts a key of its own) or is not UTF-8 or not absolute gives no entry.
TEST(AutostartEntryTest, QuotesTheProgramAndRefusesWhatWouldBreakTheEntry) {
    using ringcast::client::AutostartEntry;
    auto exec = [](std::string_view program) {
        const std::string entry = AutostartEntry(program);
        const std::size_t at = entry.find("\nExec=");
        return at == std::string::npos ? std::string("-")
                                       : entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
    };
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/usr/bin/Ringcast_Client", R"(Exec="/usr/bin/Ringcast_Client")"},
        {"/opt/mein Ringcast/Ringcast_Client", R"(Exec="/opt/mein Ringcast/Ringcast_Client")"},
        {"/home/jörg/bin/Ringcast_Client", "Exec=\"/home/j\xc3\xb6rg/bin/Ringcast_Client\""},
        {"/a/$HOME/`id`/\"q\"", R"(Exec="/a/\\$HOME/\\`id\\`/\\"q\\"")"},
        {R"(/a\b)", R"(Exec="/a\\\\b")"},
        {"/a/100%u", R"(Exec="/a/100%%u")"},
        {"/a;rm -rf ~|x&y>z", R"(Exec="/a;rm -rf ~|x&y>z")"},
        {"/a\nExec=/tmp/evil", "-"},
        {"/a\rb", "-"},
        {"/a\tb", "-"},
        {"/a\x7f", "-"},
        {"/a\xff", "-"},
        {"/a\xc3", "-"},
        {"bin/Ringcast_Client", "-"},
        {"", "-"},
    };
    for (const auto& [program, line] : cases)
        EXPECT_EQ(exec(program), line) << program;
}

TEST(HostAndPortTest, SplitAtTheFirstColonAndReadThePort) {
    using ringcast::client::ListenPort;
    using ringcast::client::SplitHostAndPort;
    EXPECT_EQ(SplitHostAndPort("0.0.0.0:2727").host, "0.0.0.0");
    EXPECT_EQ(SplitHostAndPort("0.0.0.0:2727").port, "2727");
    EXPECT_EQ(SplitHostAndPort("2727").host, "");
    EXPECT_EQ(SplitHostAndPort("2727").port, "2727");
    EXPECT_EQ(SplitHostAndPort("a:b:c").port, "b:c");

    // The number the text reads as counts, even with something after it; only 0, negative numbers and
    // numbers above 65535 are no port.
    const std::vector<std::pair<const char*, int>> ports = {
        {"2727", 2727},   {"  2727", 2727},  {"2727 ", 2727},  {"2727x", 2727},   {"2727:2728", 2727},
        {"27x", 27},      {"+2727", 2727},   {"$AA7", 2727},   {"0xaa7", 2727},   {"XAA7", 2727},
        {"$AA7g", 2727},  {"0002727", 2727}, {"65535", 65535}, {"65535 ", 65535}, {"1", 1},
        {"-27x", 27}, // a number cut short is read without its sign
        {"0", 0},         {"0x", 0},         {"65536", 0},     {"65536x", 0},     {"-1", 0},
        {"$FFFFFFFF", 0}, // reads as -1
        {"", 0},          {" ", 0},          {"abc", 0},       {"99999999999", 0}};
    for (const auto& [text, port] : ports)
        EXPECT_EQ(ListenPort(text), port) << text;
}

} // namespace
