// The client's key: set in System/Schlüssel, and what a keyed client shows of signed, unsigned, forged and
// repeated datagrams. Runs in a private network namespace, so datagrams stay inside.
#include "client/umain.h"
#include "client/upopup.h"
#include "client/uschluessel.h"
#include "clienttest.h"
#include "signing/base32.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"
#include "ui/logpane.h"
#include "ui/system.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using ringcast::client::TForm1;
using ringcast::client::TSchluessel;
using signing::KeyFile;

namespace {

constexpr std::uint16_t Port = 2727;

class ClientKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.writeSettings({"[optionen]", "popup_aktivieren=1", "debug=1"});
        // These handlers are global and capture the fixture, so TearDown has to replace them
        // before the fixture is gone. Until a test sets answer, questions are answered with no.
        ringcast::ui::SetBeepHandler([this] { ++beeps; });
        ringcast::ui::SetQuestionHandler([this](QWidget*, const QString&, const QString&) { return answer; });
    }
    void TearDown() override {
        // The form goes first, while the handlers it may call are still in place.
        form.reset();
        ringcast::ui::SetBeepHandler({});
        ringcast::ui::SetQuestionHandler({});
    }

    // Settings and key file must be written before this call, as the form reads them while
    // starting. The modal runners are set before startUp, so no dialog waits for a user.
    TForm1& start() {
        form = std::make_unique<TForm1>();
        form->log->setEchoToStandardError(false);
        // Stands in for showing the popup: notes the caller from Label8, presses the button that
        // closes it and returns its result, so the form carries on as after a real click.
        form->popup().setModalRunner([this](QDialog& dialog) {
            auto& popup = static_cast<ringcast::client::TForm3&>(dialog);
            shownCallers.append(popup.Label8->text());
            popup.Button1Click();
            return popup.result();
        });
        form->setModalRunner([this](QDialog& dialog) {
            // With no inKeyWindow set the dialog ends at once with 0. The cast takes the dialog
            // for the key window, so a test that sets the function may open no other dialog
            // through the form.
            if (inKeyWindow)
                inKeyWindow(static_cast<TSchluessel&>(dialog));
            return 0;
        });
        form->startUp();
        form->aktiviert1->trigger();
        EXPECT_TRUE(form->receiverActive());
        return *form;
    }
    QStringList log() const { return clienttest::logTexts(*form->log); }

    void send(const std::string& datagram) { ASSERT_TRUE(clienttest::sendDatagram(datagram, Port)); }
    // Sends a call signed with the key (or a plain one) as a marker and waits until it is shown: datagrams
    // are handled in order, so everything sent before it has been dealt with.
    void settle(const std::optional<signing::Key>& key) {
        // The marker must suit the client's state: a keyed client would drop a plain one, and the
        // wait would run out after five seconds.
        send(key ? signing::BuildSignedDatagram("0", "marker", "", "", *key)
                 : stage::BuildDatagram("0", "marker", "", ""));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallers.contains(QStringLiteral("marker")); }, 5000));
        // The marker has to be the newest entry. It is then removed, so tests compare lists
        // holding only their own calls.
        ASSERT_EQ(shownCallers.last(), QStringLiteral("marker"));
        shownCallers.removeLast();
    }
    // Waits a moment for datagrams that must show nothing.
    void idle() {
        // The condition is never met, so events are simply run for the full 400 milliseconds.
        clienttest::runEventsUntil([] { return false; }, 400);
    }

    std::string keyFile() const {
        // Swaps the last three characters of the settings path for "key", so a name ending in
        // "ini" would end in "key". This relies on an extension of three letters.
        return folder.settingsFile().substr(0, folder.settingsFile().size() - 3) + "key";
    }

    // Declared ahead of the form, so the folder and the clock exist before it and outlast it.
    clienttest::ProgramFolder folder;
    testsupport::FixedClock clock{stage::MakeLocalTime(2026, 12, 15, 14, 3, 9)};
    std::unique_ptr<TForm1> form;
    QStringList shownCallers;
    std::function<void(TSchluessel&)> inKeyWindow;
    int beeps = 0;
    bool answer = false;
};

TEST_F(ClientKeyTest, AKeyedClientShowsOnlyCallsSignedWithItsKeyAndEachOnce) {
    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), key));
    start();
    EXPECT_TRUE(log().contains(QStringLiteral("Schlüssel geladen: nur signierte Anrufe werden angezeigt.")));

    const std::string real = signing::BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    send(stage::BuildDatagram("4711", "0309999999", "telephony", "Fake Bank"));
    send(
        signing::BuildSignedDatagram("4711", "0308888888", "telephony", "Fake Bank", signing::GenerateKey()));
    send(real);
    send(real);
    settle(key);
    EXPECT_EQ(shownCallers, QStringList{QStringLiteral("0301234567")});
    // Two rejections, the plain call and the one with a foreign key. The second copy of the real
    // call has a valid signature and is counted separately as a repeat.
    EXPECT_EQ(log().filter(QStringLiteral("Anruf ohne gültige Signatur verworfen.")).size(), 2);
    EXPECT_EQ(log().filter(QStringLiteral("Wiederholtes Anruf-Datagramm verworfen.")).size(), 1);
    // No log line may give away even the start of the key; eight Base32 characters already stand
    // for 40 of its bits.
    for (const QString& line : log())
        EXPECT_FALSE(line.contains(QString::fromStdString(signing::Base32(key)).left(8)));
}

// Without a key a signature is neither required nor checked: the call signed with an unknown key
// is shown, and its repeat is shown again, which makes three entries with the plain call.
TEST_F(ClientKeyTest, WithoutAKeyEverythingIsShownAsBefore) {
    start();
    const std::string signedOne =
        signing::BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", signing::GenerateKey());
    send(signedOne);
    send(signedOne);
    send(stage::BuildDatagram("4711", "0309999999", "telephony", ""));
    settle(std::nullopt);
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("0301234567"), QStringLiteral("0301234567"),
                                         QStringLiteral("0309999999")}));
}

TEST_F(ClientKeyTest, AKeyFileOthersCanReadShowsNoCallUntilTheKeyIsSetAgain) {
    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), key));
    // Adds read permission for group and others; the key itself stays valid, so only the file's
    // mode can be the reason for the refusal.
    ASSERT_EQ(::chmod(keyFile().c_str(), 0644), 0);
    start();
    const QStringList reports = log().filter(QStringLiteral("! "));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports.first().startsWith(QStringLiteral("! Die Schlüsseldatei")));
    EXPECT_TRUE(reports.first().endsWith(
        QStringLiteral("Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf angezeigt.")));

    // Fails closed: neither a signed nor a plain call is shown.
    send(signing::BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key));
    send(stage::BuildDatagram("4711", "0309999999", "telephony", ""));
    // A marker would not be shown in this state, so the log serves as proof: two lines mean that
    // both datagrams were handled, and only then does an empty list of callers say anything.
    ASSERT_TRUE(clienttest::runEventsUntil(
        [&] { return log().filter(QStringLiteral("die Schlüsseldatei ist nicht verwendbar")).size() == 2; },
        5000));
    EXPECT_TRUE(shownCallers.isEmpty());

    // The key pasted again in System/Schlüssel (in groups, lower case) mends the file.
    inKeyWindow = [&](TSchluessel& window) {
        EXPECT_TRUE(window.stateText().startsWith(QStringLiteral("Die Schlüsseldatei")));
        auto* field = window.findChild<QLineEdit*>(QStringLiteral("schluessel"));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        field->setText(QString::fromStdString(signing::GroupedKeyText(key)).toLower());
        window.findChild<QPushButton*>(QStringLiteral("OkButton"))->click();
    };
    // The runner is called within trigger, so the window has done its work and the file can be
    // examined right after.
    form->Schluessel1->trigger();
    struct stat info {};
    ASSERT_EQ(::stat(keyFile().c_str(), &info), 0);
    // The mask leaves out the file type bits of st_mode. Setting the key must also narrow the mode
    // from 0644 to 0600, or the file would be refused again at the next start.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(signing::ReadKeyFile(keyFile()).key, key);
    // Shows that the running client has taken over the key without a restart.
    settle(key);
}

TEST_F(ClientKeyTest, ALinkToAMissingKeyFileShowsNoCall) {
    // An administrator links every computer's key file to a shared one; the share is not mounted. That is
    // no "no key": the user set one and expects protection.
    ASSERT_EQ(::symlink("/nonexistent/ringcast/shared.key", keyFile().c_str()), 0);
    start();
    const QStringList reports = log().filter(QStringLiteral("! "));
    ASSERT_EQ(reports.size(), 1) << reports.join('\n').toStdString();
    EXPECT_TRUE(reports.first().contains(QString::fromStdString(keyFile())));
    EXPECT_TRUE(reports.first().endsWith(
        QStringLiteral("Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf angezeigt.")));

    send(stage::BuildDatagram("4711", "0309999999", "telephony", "Mallory"));
    ASSERT_TRUE(clienttest::runEventsUntil(
        [&] { return log().filter(QStringLiteral("die Schlüsseldatei ist nicht verwendbar")).size() == 1; },
        5000));
    idle();
    EXPECT_TRUE(shownCallers.isEmpty());
}

TEST_F(ClientKeyTest, AFloodWhileAPopupIsOpenNeverPushesOutSignedCalls) {
    // Someone on the network without the key sends junk, stale and forged calls while the popup of a real
    // call is open; the real calls that come meanwhile must all be shown once it is closed.
    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), key));
    // Replaces the fixture's settings, this time without debug=1, and so has to come before start.
    folder.writeSettings({"[optionen]", "popup_aktivieren=1"});
    start();
    bool flooded = false;
    // Takes the place of the runner set in start. The flood is sent from inside the first popup,
    // so the form is still busy with that call; later popups are only noted and closed.
    form->popup().setModalRunner([&](QDialog& dialog) {
        auto& popup = static_cast<ringcast::client::TForm3&>(dialog);
        shownCallers.append(popup.Label8->text());
        if (!flooded) {
            flooded = true;
            for (int i = 1; i <= 3000; ++i) {
                switch (i % 3) {
                case 0:
                    send("x");
                    break;
                case 1:
                    send(stage::BuildDatagram("4711", "0309999999", "telephony", "Mallory"));
                    break;
                case 2:
                    send(signing::BuildSignedDatagram("4711", "0308888888", "telephony", "Mallory",
                                                      signing::GenerateKey()));
                    break;
                }
                // A pause after every 50 datagrams lets the reader empty the socket, so that the
                // kernel's buffer does not overflow and lose calls before the client sees them.
                if (i % 50 == 0) {
                    EXPECT_TRUE(clienttest::letTheReaderCatchUp(Port));
                }
                // Real calls follow rounds 1000, 2000 and 3000 and get the numbers 0301234561 to
                // 0301234563, the last one after the whole flood.
                if (i % 1000 == 0)
                    send(signing::BuildSignedDatagram("4711", "030123456" + std::to_string(i / 1000),
                                                      "telephony", "Erika", key));
            }
            // The popup stays open until the whole flood has been read. With no drops in the
            // kernel, a missing call could only have been lost in the client.
            EXPECT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
            EXPECT_EQ(clienttest::kernelQueue(Port).drops, 0u) << "the kernel dropped datagrams";
        }
        popup.Button1Click();
        return popup.result();
    });
    send(signing::BuildSignedDatagram("4711", "erster", "telephony", "", key));
    // Four are expected: the first call and the three sent during the flood. The idle time
    // afterwards would bring out a surplus popup.
    ASSERT_TRUE(clienttest::runEventsUntil([&] { return shownCallers.size() >= 4; }, 20000))
        << shownCallers.size();
    idle();
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("erster"), QStringLiteral("0301234561"),
                                         QStringLiteral("0301234562"), QStringLiteral("0301234563")}));
    EXPECT_TRUE(log().filter(QStringLiteral("Warteschlange voll")).isEmpty())
        << log().join('\n').toStdString();
}

TEST_F(ClientKeyTest, KeyWindowRefusesAWrongKeyAndRemovesOnlyAfterTheQuestion) {
    start();
    inKeyWindow = [&](TSchluessel& window) {
        EXPECT_EQ(window.stateText(), QStringLiteral("Kein Schlüssel gesetzt: jeder Anruf wird angezeigt."));
        auto* field = window.findChild<QLineEdit*>(QStringLiteral("schluessel"));
        // Allowed characters but only eight of the 52 needed, so it is refused for its length.
        field->setText(QStringLiteral("ABCD EFGH"));
        window.OkClick();
        EXPECT_EQ(window.statusText(), QStringLiteral("Ungültiger Schlüssel: 52 Zeichen aus A-Z und 2-7."));
        EXPECT_EQ(beeps, 1);
        EXPECT_EQ(field->text(), QStringLiteral("ABCD EFGH")); // kept for mending
        window.AbbrechenClick();
        EXPECT_TRUE(field->text().isEmpty()); // a key never stays in the window
    };
    form->Schluessel1->trigger();
    // Neither the refused key nor the cancel has created a file.
    EXPECT_EQ(signing::ReadKeyFile(keyFile()).status, KeyFile::Status::Missing);

    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), key));
    // No comes first, because it must leave the file in place for the round with yes to remove.
    for (bool yes : {false, true}) {
        answer = yes;
        inKeyWindow = [&](TSchluessel& window) {
            window.findChild<QPushButton*>(QStringLiteral("EntfernenButton"))->click();
            window.AbbrechenClick();
        };
        form->Schluessel1->trigger();
        EXPECT_EQ(signing::ReadKeyFile(keyFile()).status,
                  yes ? KeyFile::Status::Missing : KeyFile::Status::Loaded);
    }
    // Removed: plain calls are shown again.
    send(stage::BuildDatagram("4711", "0309999999", "telephony", ""));
    // The plain marker is shown only if the running client has dropped the key too, not just
    // deleted the file.
    settle(std::nullopt);
    EXPECT_EQ(shownCallers, QStringList{QStringLiteral("0309999999")});
}

} // namespace
