// The client's call list: every accepted call goes into the journal as it arrives (also while a popup is
// open), the "Anrufliste" window shows, filters, sorts, exports and deletes them, and the tray tells how
// many calls came while nobody looked. Runs in a private network namespace, so datagrams stay inside.
#include "clienttest.h"

#include "client/journalrecorder.h"
#include "client/umain.h"
#include "client/upopup.h"
#include "journal/journal.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "stage/settings.h"
#include "support/fixedclock.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/logpane.h"
#include "ui/system.h"

#include <QAction>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <random>

using ringcast::client::TForm1;

namespace {

constexpr std::uint16_t Port = 2727;

std::int64_t utcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class CallListTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.writeSettings({"[optionen]", "popup_aktivieren=1"});
        ringcast::ui::SetQuestionHandler([this](QWidget*, const QString&, const QString& text) {
            questions.append(text);
            return answer;
        });
        ringcast::ui::SetMessageBoxHandler([this](QWidget*, const QString&, const QString& text,
                                                  ringcast::ui::MessageKind) { boxes.append(text); });
    }
    void TearDown() override {
        form.reset();
        ringcast::ui::SetQuestionHandler({});
        ringcast::ui::SetMessageBoxHandler({});
        ringcast::ui::SetSaveFileNameAsker({});
        ringcast::ui::SetErrorLogSink({});
    }

    // The client with its receiver on; popups are noted and closed at once unless whilePopupOpen says
    // otherwise.
    TForm1& start() {
        form = std::make_unique<TForm1>();
        form->log->setEchoToStandardError(false);
        ringcast::ui::SetErrorLogSink([this](const QString& text) { form->loggen(text); });
        form->popup().setModalRunner([this](QDialog& dialog) {
            auto& popup = static_cast<ringcast::client::TForm3&>(dialog);
            shownCallers.append(popup.Label8->text());
            if (whilePopupOpen)
                whilePopupOpen();
            popup.Button1Click();
            return popup.result();
        });
        form->setModalRunner([](QDialog&) { return 0; });
        form->startUp();
        form->aktiviert1->trigger();
        EXPECT_TRUE(form->receiverActive());
        return *form;
    }
    QStringList log() const { return clienttest::logTexts(*form->log); }
    // The "! " lines that report a problem (the popup's "! ANRUF !" line is none).
    QStringList reports() const {
        QStringList problems = log().filter(QRegularExpression(QStringLiteral("^! ")));
        problems.removeAll(QStringLiteral("! ANRUF ! ANRUF ! ANRUF !"));
        return problems;
    }

    void send(const std::string& datagram) { ASSERT_TRUE(clienttest::sendDatagram(datagram, Port)); }
    // Sends a marker call (signed when a key is given) and waits for its popup: datagrams are handled in
    // order, so everything sent before it has been dealt with.
    void settle(const std::optional<signing::Key>& key = std::nullopt) {
        send(key ? signing::BuildSignedDatagram("0", "marker", "", "", *key)
                 : stage::BuildDatagram("0", "marker", "", ""));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallers.contains(QStringLiteral("marker")); }, 5000));
        shownCallers.removeAll(QStringLiteral("marker"));
    }

    journal::Journal& journal() const {
        journal::Journal* j = form->recorder().journal();
        EXPECT_NE(j, nullptr);
        return *j;
    }
    // Every call in the journal, oldest first, without the markers.
    std::vector<journal::Call> recorded() const {
        journal::Filter oldestFirst;
        oldestFirst.descending = false;
        journal::QueryResult all = journal().Query(oldestFirst);
        EXPECT_TRUE(all.ok) << all.error;
        std::erase_if(all.calls, [](const journal::Call& c) { return c.caller == "marker"; });
        return all.calls;
    }
    std::vector<std::string> recordedCallers() const {
        std::vector<std::string> callers;
        for (const journal::Call& call : recorded())
            callers.push_back(call.caller);
        return callers;
    }
    std::string dbFile() const { return stage::ProgramBasePath() + "db"; }

    clienttest::ProgramFolder folder;
    testsupport::FixedClock clock{stage::MakeLocalTime(2026, 12, 15, 14, 3, 9)};
    std::unique_ptr<TForm1> form;
    QStringList shownCallers;
    std::function<void()> whilePopupOpen;
    QStringList questions;
    QStringList boxes;
    bool answer = false;
};

// ---- recording ----

TEST_F(CallListTest, EveryAcceptedCallIsRecordedWithWhatItSaid) {
    start();
    const std::int64_t before = utcNowMs();
    const std::string first = stage::BuildDatagram("4711", "0301234567", "telephony", "M\xfcller & S\xf6hne");
    const std::string timestamp = stage::ReadDatagram(first).timestamp;
    send(first);
    send("garbage");
    clock.set(stage::MakeLocalTime(2026, 12, 15, 13, 40, 0));
    send(stage::BuildDatagram("4711", "0309999999", "telephony", "Veraltet")); // too old for the token check
    clock.set(stage::MakeLocalTime(2026, 12, 15, 14, 3, 9));
    send(stage::BuildDatagram("4712", "0307654321", "fax", ""));
    settle();
    const std::int64_t after = utcNowMs();

    const std::vector<journal::Call> calls = recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timestamp, timestamp);
    EXPECT_EQ(calls[0].timestamp, "2026-12-15 14:03:09");
    EXPECT_EQ(calls[0].msn, "4711");
    EXPECT_EQ(calls[0].caller, "0301234567");
    EXPECT_EQ(calls[0].type, "telephony");
    EXPECT_EQ(calls[0].name, "M\u00fcller & S\u00f6hne"); // UTF-8 in the journal
    EXPECT_EQ(calls[0].via, "UDP");
    EXPECT_FALSE(calls[0].seen);
    EXPECT_GE(calls[0].receivedMs, before);
    EXPECT_LE(calls[0].receivedMs, after);
    EXPECT_EQ(calls[1].msn, "4712");
    EXPECT_EQ(calls[1].caller, "0307654321");
    EXPECT_EQ(calls[1].type, "fax");
    EXPECT_EQ(calls[1].name, "");
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("0301234567"), QStringLiteral("0307654321")}));
    EXPECT_TRUE(reports().isEmpty()) << reports().join(" | ").toStdString();
}

TEST_F(CallListTest, CallsAreRecordedWhileAnEarlierPopupIsStillOpen) {
    start();
    bool secondRecordedWhileOpen = false;
    whilePopupOpen = [&] {
        whilePopupOpen = nullptr;
        // The user has not closed the first popup yet; the second call must not wait for that.
        secondRecordedWhileOpen =
            clienttest::runEventsUntil([&] { return recordedCallers().size() == 2; }, 5000);
    };
    send(stage::BuildDatagram("1", "0301111111", "", "Erster"));
    send(stage::BuildDatagram("2", "0302222222", "", "Zweiter"));
    settle();
    EXPECT_TRUE(secondRecordedWhileOpen);
    EXPECT_EQ(recordedCallers(), (std::vector<std::string>{"0301111111", "0302222222"}));
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("0301111111"), QStringLiteral("0302222222")}));
}

TEST_F(CallListTest, AKeyedClientRecordsOnlyTheCallsItWouldShow) {
    const signing::Key key = signing::GenerateKey();
    ASSERT_TRUE(signing::WriteKeyFile(stage::ProgramBasePath() + "key", key));
    start();
    const std::string real = signing::BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    send(stage::BuildDatagram("4711", "0309999999", "telephony", "Fake Bank"));
    send(
        signing::BuildSignedDatagram("4711", "0308888888", "telephony", "Fake Bank", signing::GenerateKey()));
    send(real);
    send(real); // the same datagram again
    settle(key);
    EXPECT_EQ(recordedCallers(), std::vector<std::string>{"0301234567"});
    EXPECT_EQ(shownCallers, QStringList{QStringLiteral("0301234567")});
}

// ---- a journal the user cannot use ----

std::string randomBytes(std::size_t size) {
    std::mt19937 generator(4711);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

TEST_F(CallListTest, ACorruptJournalIsSaidOnceAndCallsAreStillAnnounced) {
    testsupport::WriteWholeFile(dbFile(), randomBytes(8192));
    start();
    const QStringList problems = reports();
    ASSERT_EQ(problems.size(), 1) << problems.join(" | ").toStdString();
    EXPECT_TRUE(problems.first().startsWith(QStringLiteral("! Die Datei \"") +
                                            QString::fromStdString(dbFile()) +
                                            QStringLiteral("\" ist keine Anrufliste")))
        << problems.first().toStdString();
    EXPECT_EQ(form->recorder().journal(), nullptr);

    send(stage::BuildDatagram("4711", "0301234567", "", "Erika"));
    send(stage::BuildDatagram("4711", "0307654321", "", "Max"));
    settle();
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("0301234567"), QStringLiteral("0307654321")}));
    EXPECT_EQ(reports(), problems) << "said once, not once per call";
    EXPECT_EQ(testsupport::ReadWholeFile(dbFile()), randomBytes(8192)) << "the user's file is left alone";
}

TEST_F(CallListTest, AJournalThatCannotTakeACallIsSaidOncePerProblemAndCallsGoOn) {
    start();
    // Another program holds the journal: every Add gives up after its wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    send(stage::BuildDatagram("1", "0301111111", "", ""));
    send(stage::BuildDatagram("2", "0302222222", "", ""));
    send(stage::BuildDatagram("3", "0303333333", "", ""));
    settle();
    EXPECT_EQ(shownCallers, (QStringList{QStringLiteral("0301111111"), QStringLiteral("0302222222"),
                                         QStringLiteral("0303333333")}));
    QStringList problems = reports();
    ASSERT_EQ(problems.size(), 1) << problems.join(" | ").toStdString();
    EXPECT_TRUE(problems.first().startsWith(QStringLiteral("! Der Anruf konnte nicht in die Anrufliste")))
        << problems.first().toStdString();

    // Released, the journal takes calls again; held once more, that is news.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    send(stage::BuildDatagram("4", "0304444444", "", ""));
    settle();
    EXPECT_EQ(recordedCallers(), std::vector<std::string>{"0304444444"});
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    send(stage::BuildDatagram("5", "0305555555", "", ""));
    settle();
    EXPECT_EQ(reports().size(), 2);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

TEST_F(CallListTest, TheJournalKeepsAtMostTheConfiguredNumberOfCalls) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=0", "[anrufliste]", "max_anrufe=150"});
    start();
    for (int i = 0; i < 160; ++i) {
        send(stage::BuildDatagram("1", std::to_string(1000 + i), "", ""));
        if (i % 40 == 39) {
            ASSERT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
        }
    }
    ASSERT_TRUE(clienttest::runEventsUntil(
        [&] {
            auto callers = recordedCallers();
            return !callers.empty() && callers.back() == "1159";
        },
        10000));
    const journal::Result count = journal().Count({});
    EXPECT_LE(count.value, 150);
    EXPECT_GT(count.value, 150 - 100);
}

} // namespace
