// The server's key: made, shown once, replaced and removed in System/Einstellungen, and the datagrams that
// go out with and without it (received in the test's own network namespace).
#include "server/UEinstellungen.h"
#include "serverfixture.h"
#include "signing/base32.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"

#include <QAction>
#include <QPushButton>
#include <sys/stat.h>

using namespace servertest;
using ringcast::server::TEinstellungen;
using signing::KeyFile;
using testsupport::WriteWholeFile;

namespace {

// Presses the buttons for the server's key in the settings window and checks the outcome in three
// places: the key file on disk, the texts the form shows, and the datagram that a Sendetest puts
// on the network. Each step is a pair: clickInSettings changes the key and records what was asked
// and shown, then sentWith sends a call and judges it with a key the test chooses. The recorded
// questions and shown keys pile up over a test, so later size checks count from its start, while
// the state text is replaced by each click. Key files that should count from the start are written
// before makeForm.
class KeyTest : public ServerTest {
protected:
    // The handler reads answer at the moment of the question, so a test sets answer before it
    // clicks. Each question is recorded whether it is then accepted or declined.
    void SetUp() override {
        ServerTest::SetUp();
        ringcast::ui::SetQuestionHandler([this](QWidget*, const QString&, const QString& text) {
            questions.append(text);
            return answer;
        });
    }
    // The handler holds a pointer to this fixture, so it is taken out before the fixture goes; a
    // question asked later would otherwise reach a destroyed object.
    void TearDown() override {
        ringcast::ui::SetQuestionHandler({});
        ServerTest::TearDown();
    }

    // Opens System/Einstellungen, clicks one of its buttons and closes the window with OK.
    void clickInSettings(TForm1& form, const char* button) {
        TEinstellungen& window = form.Einstellungen();
        window.setKeyShower([this](QWidget*, const QString& text) { shownKeys.append(text); });
        // The second lambda opens the window and the first acts in it while it is open, so they
        // run in the reverse of their written order. The click on OkButton is what ends the modal
        // window.
        whileModal(
            [&] {
                child<QPushButton>(window, button)->click();
                stateAfterClick = window.keyStateText();
                child<QPushButton>(window, "OkButton")->click();
            },
            [&] { form.action(QStringLiteral("Einstellungen1"))->trigger(); });
    }

    // What the next Sendetest puts on the network, as a keyed client with this key judges it.
    signing::Verdict sentWith(TForm1& form, const signing::Key& key) {
        form.Sendetest1Click();
        std::optional<std::string> datagram = receiver.receive(2000);
        // A function that returns a value cannot use ASSERT_TRUE, so the test goes on after a
        // missing datagram; value_or then hands an empty string to the reader instead of throwing.
        EXPECT_TRUE(datagram);
        stage::DatagramReading reading = stage::ReadDatagram(datagram.value_or(""));
        EXPECT_TRUE(reading.accepted);
        EXPECT_EQ(reading.callerNumber, "+491771234567"); // a reader without a key gets the call as ever
        // The key matters only for a signed datagram: without a signature the verdict is Unsigned
        // whatever key is passed, and a signature made with another key gives BadSignature.
        return signing::VerifyDatagram(reading, key).verdict;
    }

    std::string keyFile() const { return dir.file("Ringcast_Server.key"); }
    static unsigned mode(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky: a regular file's 0100600 becomes 0600.
        return info.st_mode & 07777;
    }
    // Neither the log, the settings file nor what was shown elsewhere may hold the key.
    void expectKeyNowhere(const TForm1& form, const signing::Key& key) {
        const std::string plain = signing::Base32(key);
        const QString grouped = QString::fromStdString(signing::GroupedKeyText(key));
        for (const QString& line : texts(form)) {
            EXPECT_FALSE(line.contains(QString::fromStdString(plain))) << line.toStdString();
            // Nine characters are the first two groups of four with the separator between them, so
            // a line holding only the start of the key is caught too.
            EXPECT_FALSE(line.contains(grouped.left(9))) << line.toStdString();
        }
        std::string ini;
        // If the settings file cannot be loaded, ini stays empty and the search below finds
        // nothing in it.
        if (stage::FileContent c = stage::ReadFileContent(settings());
            c.status == stage::FileContent::Status::Loaded)
            ini = c.content;
        EXPECT_EQ(ini.find(plain.substr(0, 8)), std::string::npos);
    }

    testsupport::DatagramReceiver receiver;
    QStringList questions;
    bool answer = false;
    QStringList shownKeys;
    QString stateAfterClick;
};

TEST_F(KeyTest, ANewKeyIsWrittenPrivatelyShownOnceAndSignsTheCalls) {
    ASSERT_TRUE(receiver.bound());
    auto form = makeForm();
    // A freshly made key is good enough as the judge here, because no signature is expected that
    // it would have to match.
    EXPECT_EQ(sentWith(*form, signing::GenerateKey()), signing::Verdict::Unsigned);

    clickInSettings(*form, "SchluesselErzeugen");
    EXPECT_TRUE(questions.isEmpty()); // nothing is lost when there was no key
    ASSERT_EQ(shownKeys.size(), 1);
    const KeyFile file = signing::ReadKeyFile(keyFile());
    ASSERT_EQ(file.status, KeyFile::Status::Loaded) << file.error;
    EXPECT_EQ(mode(keyFile()), 0600u);
    const std::optional<signing::Key> shown = signing::KeyFromText(shownKeys.first().toStdString());
    ASSERT_TRUE(shown);
    // The text is read back the way someone copying it to a client would enter it, and must give
    // the very key that signs.
    EXPECT_EQ(*shown, file.key);
    EXPECT_EQ(shownKeys.first().size(), 52 + 12); // thirteen groups of four, for reading out
    EXPECT_EQ(stateAfterClick, QStringLiteral("Ein Schlüssel ist gesetzt: die Anrufe werden signiert."));
    // The filter leaves out the lines of the Sendetest before; comparing with the whole list also
    // proves that the key message came exactly once.
    EXPECT_EQ(afterBanner(*form).filter(QStringLiteral("Schlüssel")),
              QStringList{QStringLiteral("Neuer Schlüssel erzeugt.")});

    EXPECT_EQ(sentWith(*form, file.key), signing::Verdict::Signed);
    expectKeyNowhere(*form, file.key);
}

TEST_F(KeyTest, ReplacingAndRemovingAskFirst) {
    ASSERT_TRUE(receiver.bound());
    const signing::Key old = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), old));
    auto form = makeForm();
    EXPECT_EQ(sentWith(*form, old), signing::Verdict::Signed);

    answer = false;
    clickInSettings(*form, "SchluesselErzeugen");
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions.first().contains(QStringLiteral("Clients mit dem alten Schlüssel")));
    EXPECT_TRUE(shownKeys.isEmpty());
    // Declining must leave the old key in the file, not just show no new one.
    EXPECT_EQ(signing::ReadKeyFile(keyFile()).key, old);

    answer = true;
    clickInSettings(*form, "SchluesselErzeugen");
    ASSERT_EQ(shownKeys.size(), 1);
    const signing::Key replaced = signing::ReadKeyFile(keyFile()).key;
    EXPECT_NE(replaced, old);
    EXPECT_EQ(sentWith(*form, replaced), signing::Verdict::Signed);
    // BadSignature rather than Unsigned shows that the call is signed, only no longer with the key
    // that old clients hold.
    EXPECT_EQ(sentWith(*form, old), signing::Verdict::BadSignature);

    answer = false;
    clickInSettings(*form, "SchluesselEntfernen");
    EXPECT_EQ(signing::ReadKeyFile(keyFile()).status, KeyFile::Status::Loaded);
    answer = true;
    clickInSettings(*form, "SchluesselEntfernen");
    EXPECT_EQ(signing::ReadKeyFile(keyFile()).status, KeyFile::Status::Missing);
    EXPECT_EQ(stateAfterClick, QStringLiteral("Kein Schlüssel: die Anrufe werden unsigniert gesendet."));
    EXPECT_EQ(sentWith(*form, replaced), signing::Verdict::Unsigned);
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("Anruf auf 12345 von +491771234567."));
    EXPECT_TRUE(afterBanner(*form).contains(QStringLiteral("Schlüssel entfernt.")));
}

TEST_F(KeyTest, AKeyFileOthersCanReadIsReportedOnceAndTheCallsGoOutUnsigned) {
    ASSERT_TRUE(receiver.bound());
    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(keyFile(), key));
    // The rights are loosened before the form exists, so the report below comes from start-up.
    // 0644 lets group and others read the file.
    ASSERT_EQ(::chmod(keyFile().c_str(), 0644), 0);
    auto form = makeForm();
    const QString report =
        QStringLiteral("! Die Schlüsseldatei \"") + QString::fromStdString(keyFile()) +
        QStringLiteral("\" ist auch für andere Benutzer zugänglich (Rechte 0644); erlaubt ist "
                       "nur 0600, nur für den Besitzer. Die Anrufe werden unsigniert gesendet.");
    EXPECT_EQ(afterBanner(*form), QStringList{report});
    EXPECT_EQ(sentWith(*form, key), signing::Verdict::Unsigned);

    // Looking at the settings again does not repeat the same report; mending the file is heard at once.
    whileModal([&] { child<QPushButton>(form->Einstellungen(), "OkButton")->click(); },
               [&] { form->action(QStringLiteral("Einstellungen1"))->trigger(); });
    EXPECT_EQ(afterBanner(*form).filter(QStringLiteral("! ")).size(), 1);
    // Only the rights change, not the content. Opening the settings and closing them with OK is
    // enough for the server to use the key, without a restart.
    ASSERT_EQ(::chmod(keyFile().c_str(), 0600), 0);
    whileModal([&] { child<QPushButton>(form->Einstellungen(), "OkButton")->click(); },
               [&] { form->action(QStringLiteral("Einstellungen1"))->trigger(); });
    EXPECT_EQ(sentWith(*form, key), signing::Verdict::Signed);
    expectKeyNowhere(*form, key);
}

TEST_F(KeyTest, BrokenKeyFilesAtStartUp) {
    // The newline is not counted: "ABCD\n" is reported as 4 characters. The last case is also too
    // short, with 12 characters, but the complaint is about the characters, since Base32 has no 0:
    // they are checked before the length.
    struct Case {
        const char* content;
        const char* says;
    } cases[] = {
        {"", "ist leer."},
        {"ABCD\n", "genau 52 Zeichen lang sein, gefunden wurden 4."},
        {"ABCD EFGH 0000\n", "ungültige Zeichen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        WriteWholeFile(keyFile(), c.content);
        // With the rights in order, the content is the only thing left to complain about.
        ASSERT_EQ(::chmod(keyFile().c_str(), 0600), 0);
        auto form = makeForm();
        const QStringList lines = afterBanner(*form);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("! Die Schlüsseldatei")))
            << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QString::fromUtf8(c.says))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().endsWith(QStringLiteral("Die Anrufe werden unsigniert gesendet.")));
    }
}

} // namespace
