// A telephone system over SIP as the server's source of calls: the settings window's SIP fields and password
// file, and the real main window registered with Debian's kamailio, rung by SIPp, all on loopback inside the
// test's own network namespace.
#include "server/UEinstellungen.h"
#include "server/callsource.h"
#include "serverfixture.h"
#include "sipharness.h"
#include "stage/datagram.h"
#include "stage/passwordfile.h"
#include "support/datagramreceiver.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <sys/stat.h>

using namespace servertest;
using ringcast::server::TEinstellungen;
using testsupport::WriteWholeFile;

namespace {

const std::string Scenarios = RINGCAST_SIP_SCENARIOS;

class SipTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        registrar = std::make_unique<siptest::Kamailio>(dir.path().string());
    }
    void useSip(const std::string& password = "geheim") {
        ASSERT_TRUE(stage::WriteSetting(settings(), "anrufquelle", "quelle", "sip"));
        ASSERT_TRUE(stage::WriteSetting(settings(), "sip", "registrar",
                                        "127.0.0.1:" + std::to_string(registrar->Port())));
        ASSERT_TRUE(stage::WriteSetting(settings(), "sip", "benutzer", "100"));
        if (!password.empty()) {
            ASSERT_TRUE(stage::WritePasswordFile(passwordFile(), password));
        }
    }
    std::string passwordFile() const { return dir.file("Ringcast_Server.sippw"); }

    static bool processUntil(const std::function<bool()>& done, int timeoutMs = 8000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    static bool waitForLine(const TForm1& form, const QString& line, int timeoutMs = 8000) {
        return processUntil([&] { return afterBanner(form).contains(line); }, timeoutMs);
    }
    static std::string logText(const TForm1& form) { return afterBanner(form).join('\n').toStdString(); }

    // A caller rings extension 100 and hangs up while it rings; the main thread goes on meanwhile.
    int ringAndCancel(const std::string& from, const std::string& name) {
        siptest::SippRun run;
        run.scenario = Scenarios + "/call_cancel.xml";
        run.target = "127.0.0.1:" + std::to_string(registrar->Port());
        run.keys = {{"to", "100"}, {"from", from}, {"name", name}};
        siptest::Sipp sipp(dir.path().string(), "caller", run);
        std::atomic<int> code{-2};
        std::thread waiter([&] { code = sipp.Wait(std::chrono::seconds(30)); });
        processUntil([&] { return code.load() != -2; }, 35000);
        waiter.join();
        EXPECT_EQ(code, 0) << sipp.Errors();
        return code;
    }

    std::unique_ptr<siptest::Kamailio> registrar;
    testsupport::DatagramReceiver receiver;
};

TEST_F(SipTest, RegistersAnnouncesWithTheTelephoneSystemsNameAndUnregisters) {
    ASSERT_TRUE(receiver.bound());
    ASSERT_TRUE(registrar->Start());
    WriteWholeFile(tel(), "\"49\",\"30\",\"1234567\",\"Erika Mustermann\"\r\n");
    useSip();
    auto form = makeForm();
    form->aktiviertClick();
    const QString registered = QStringLiteral("< SIP-Anmeldung erfolgreich: 100@127.0.0.1");
    ASSERT_TRUE(waitForLine(*form, registered)) << logText(*form);
    EXPECT_TRUE(form->monitorActive());
    EXPECT_FALSE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());

    // Known to the phone book: its name. Unknown: the name the telephone system sent, as plain text.
    ASSERT_EQ(ringAndCancel("0301234567", "Zentrale"), 0);
    ASSERT_EQ(ringAndCancel("0309999", "<b>Empfang</b> S\xC3\xBC"
                                       "d"),
              0);
    std::vector<stage::DatagramReading> calls;
    ASSERT_TRUE(processUntil([&] {
        while (auto d = receiver.receive(0))
            calls.push_back(stage::ReadDatagram(*d));
        return calls.size() >= 2;
    }));
    EXPECT_EQ(calls[0].callerNumber, "0301234567");
    EXPECT_EQ(calls[0].name, "Erika Mustermann");
    EXPECT_EQ(calls[0].callType, "telephony");
    EXPECT_EQ(calls[0].msn, "100");
    EXPECT_EQ(calls[1].callerNumber, "0309999");
    EXPECT_EQ(calls[1].name, "<b>Empfang</b> S\xFC"
                             "d"); // Windows-1252 in the datagram
    processUntil([] { return false; }, 300);
    EXPECT_FALSE(receiver.receive(0)) << "the end of a call is no second datagram";
    EXPECT_EQ(afterBanner(*form), (QStringList{registered, QStringLiteral("Anruf auf 100 von 0301234567."),
                                               QStringLiteral("Anruf auf 100 von 0309999.")}));

    form->aktiviertClick();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("> SIP-Nebenstelle abgemeldet."));
    EXPECT_TRUE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());
}

TEST_F(SipTest, WrongPasswordIsOneLineAndLeavesTheMonitorOff) {
    ASSERT_TRUE(registrar->Start());
    useSip("falsch");
    auto form = makeForm();
    form->aktiviertClick();
    const QString failed = QStringLiteral("! SIP-Anmeldung fehlgeschlagen: 401 Unauthorized");
    ASSERT_TRUE(waitForLine(*form, failed)) << logText(*form);
    processUntil([] { return false; }, 1500);
    EXPECT_EQ(afterBanner(*form), QStringList{failed});
    EXPECT_FALSE(form->monitorActive());
    EXPECT_TRUE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());
}

TEST_F(SipTest, UnusableSettingsOrPasswordFileAreToldAndNothingRegisters) {
    useSip();
    ASSERT_TRUE(stage::WriteSetting(settings(), "sip", "registrar", "pbx.example:0"));
    auto form = makeForm();
    form->aktiviertClick();
    EXPECT_EQ(
        afterBanner(*form),
        QStringList{QStringLiteral("! Ungültiger Wert für registrar im Abschnitt [sip]: „pbx.example:0“")});
    EXPECT_FALSE(form->monitorActive());

    // A password file that others may read is not used (nor sent around as no password at all).
    ASSERT_TRUE(stage::WriteSetting(settings(), "sip", "registrar", "127.0.0.1:1"));
    ASSERT_EQ(::chmod(passwordFile().c_str(), 0644), 0);
    form->Einstellungen().laden();
    form->log().clear();
    form->aktiviertClick();
    const QStringList lines = texts(*form);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("! "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Die Telefonanlage wird nicht angemeldet.")))
        << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("geheim")));
    EXPECT_FALSE(form->monitorActive());
}

TEST_F(SipTest, SettingsWindowKeepsThePasswordInItsOwnFile) {
    auto form = makeForm();
    TEinstellungen& window = form->Einstellungen();
    auto* viaSip = child<QRadioButton>(window, "QuelleSip");
    auto* registrarField = child<QLineEdit>(window, "sipRegistrar");
    auto* user = child<QLineEdit>(window, "sipBenutzer");
    auto* password = child<QLineEdit>(window, "sipPasswort");
    auto* transport = child<QComboBox>(window, "sipTransport");
    auto* ca = child<QLineEdit>(window, "sipCa");
    for (const char* name : {"sipAuthBenutzer", "sipDomain", "sipAblauf"})
        child<QLineEdit>(window, name);
    child<QPushButton>(window, "sipPasswortEntfernen");
    for (const char* name :
         {"sipRegistrarLabel", "sipBenutzerLabel", "sipPasswortLabel", "sipAuthBenutzerLabel",
          "sipDomainLabel", "sipTransportLabel", "sipCaLabel", "sipAblaufLabel"})
        child<QLabel>(window, name);
    EXPECT_FALSE(registrarField->isEnabled());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    whileModal(
        [&] {
            viaSip->setChecked(true);
            EXPECT_TRUE(registrarField->isEnabled());
            EXPECT_FALSE(ca->isEnabled()); // only with TLS
            transport->setCurrentIndex(2);
            EXPECT_TRUE(ca->isEnabled());
            registrarField->setText(QStringLiteral("pbx.example:99999"));
            user->setText(QStringLiteral("620"));
            password->setText(QStringLiteral("s3cr3t"));
            child<QPushButton>(window, "OkButton")->click();
            EXPECT_TRUE(window.isVisible()); // a wrong address keeps the window open
            EXPECT_EQ(
                window.statusText(),
                QStringLiteral("Ungültiger Wert für registrar im Abschnitt [sip]: „pbx.example:99999“"));
            EXPECT_EQ(beeps, 1);
            registrarField->setText(QStringLiteral(" pbx.example "));
            child<QPushButton>(window, "OkButton")->click();
        },
        [&] { form->action(QStringLiteral("Einstellungen1"))->trigger(); });
    EXPECT_EQ(stage::ReadSetting(settings(), "anrufquelle", "quelle"), "sip");
    EXPECT_EQ(stage::ReadSetting(settings(), "sip", "registrar"), "pbx.example");
    EXPECT_EQ(stage::ReadSetting(settings(), "sip", "benutzer"), "620");
    EXPECT_EQ(stage::ReadSetting(settings(), "sip", "transport"), "tls");
    // The password: in its own file, 0600, never in the settings file, and never shown again.
    const stage::PasswordFile stored = stage::ReadPasswordFile(passwordFile());
    ASSERT_EQ(stored.status, stage::PasswordFile::Status::Loaded) << stored.error;
    EXPECT_EQ(stored.password, "s3cr3t");
    struct stat st {};
    ASSERT_EQ(::stat(passwordFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::ReadWholeFile(settings()).find("s3cr3t"), std::string::npos);
    window.laden();
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(password->placeholderText(), QStringLiteral("gespeichert; leer lassen: unverändert"));
    EXPECT_TRUE(viaSip->isChecked());
    EXPECT_EQ(transport->currentIndex(), 2);
}

} // namespace
