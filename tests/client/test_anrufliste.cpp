// The client's call list: every accepted call goes into the journal as it arrives (also while a popup is
// open), the "Anrufliste" window shows, filters, sorts, exports and deletes them, and the tray tells how
// many calls came while nobody looked. Runs in a private network namespace, so datagrams stay inside.
#include "clienttest.h"
#include "stage/version.h"

#include "client/calllistmodel.h"
#include "client/journalrecorder.h"
#include "client/uanrufliste.h"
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
#include "ui/tray.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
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
        popups = 0;
        clienttest::activateWithQuickPopups(*form, shownCallers, [this] {
            ++popups;
            if (whilePopupOpen)
                whilePopupOpen();
        });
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
    // Sends a marker call and waits until it was shown and recorded: datagrams are handled in order, so
    // everything sent before it has been dealt with. The popup may come before the journal's turn, and the
    // journal is handed each shown call once.
    void settle(const std::optional<signing::Key>& key = std::nullopt) {
        send(key ? signing::BuildSignedDatagram("0", "marker", "", "", *key)
                 : stage::BuildDatagram("0", "marker", "", ""));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallers.contains(QStringLiteral("marker")); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->recorder().taken() >= popups; }, 5000))
            << form->recorder().taken() << " of " << popups;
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

    // Stores a call straight into the journal, as the recorder would have.
    std::int64_t add(const std::string& caller, const std::string& name, std::int64_t receivedMs,
                     bool seen = true, const std::string& outcome = "") {
        journal::Call call;
        call.receivedMs = receivedMs;
        call.timestamp = "2026-12-15 14:03:09";
        call.msn = "4711";
        call.caller = caller;
        call.type = "telephony";
        call.name = name;
        call.via = "UDP";
        call.seen = seen;
        call.outcome = outcome;
        const journal::Result added = journal().Add(call);
        EXPECT_TRUE(added.ok) << added.error;
        return call.id;
    }
    ringcast::client::TAnrufliste& openList() {
        form->Anrufliste1->trigger();
        ringcast::client::TAnrufliste& list = form->callList();
        EXPECT_TRUE(list.isVisible());
        return list;
    }
    template <typename T> T* control(const char* name) const {
        T* found = form->callList().findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // What a column of the list shows, top to bottom.
    QStringList shown(int column) const {
        const QAbstractItemModel* model = control<QTableView>("anrufe")->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row)
            texts.append(model->index(row, column).data().toString());
        return texts;
    }
    QStringList bold(int column) const {
        const QAbstractItemModel* model = control<QTableView>("anrufe")->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QVariant font = model->index(row, column).data(Qt::FontRole);
            if (font.isValid() && font.value<QFont>().bold())
                texts.append(model->index(row, column).data().toString());
        }
        return texts;
    }
    void clickHeader(int column) {
        QHeaderView* header = control<QTableView>("anrufe")->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    }
    void selectRows(const std::vector<int>& rows) {
        QTableView* view = control<QTableView>("anrufe");
        view->clearSelection();
        for (int row : rows)
            view->selectionModel()->select(view->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    clienttest::ProgramFolder folder;
    testsupport::FixedClock clock{stage::MakeLocalTime(2026, 12, 15, 14, 3, 9)};
    std::unique_ptr<TForm1> form;
    QStringList shownCallers;
    std::function<void()> whilePopupOpen;
    std::uint64_t popups = 0; // since start()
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
    std::string stale; // too old for the token check
    {
        // Made before anything is sent: the receiver checks each datagram on its own thread as it arrives.
        testsupport::FixedClock earlier{stage::MakeLocalTime(2026, 12, 15, 13, 40, 0)};
        stale = stage::BuildDatagram("4711", "0309999999", "telephony", "Veraltet");
    }
    send(first);
    send("garbage");
    send(stale);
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

// Another program holds the journal (a backup, an SQLite browser): from a second connection, which SQLite
// keeps apart from the client's as it would a second process.
class Holder {
public:
    explicit Holder(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        hold();
    }
    ~Holder() {
        release();
        sqlite3_close(m_db);
    }
    void hold() { EXPECT_EQ(sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void release() {
        if (!sqlite3_get_autocommit(m_db)) {
            EXPECT_EQ(sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }

private:
    sqlite3* m_db = nullptr;
};

std::vector<std::string> numbered(int first, int count) {
    std::vector<std::string> callers;
    for (int i = first; i < first + count; ++i)
        callers.push_back("030" + std::to_string(1000000 + i));
    return callers;
}

TEST_F(CallListTest, AHeldJournalHoldsUpNoCallAndTakesTheCallsWhenItIsFree) {
    start();
    auto& recorder = form->recorder();
    Holder other(dbFile());
    // As many as the log pane keeps the lines of (each call's announcement takes nine).
    const std::vector<std::string> callers = numbered(0, 20);
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& caller : callers)
        send(stage::BuildDatagram("4711", caller, "", ""));
    settle();
    // Before, each call waited out the journal's busy time on the main thread ahead of the next popup.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(shownCallers.size(), 20);
    EXPECT_TRUE(recordedCallers().empty());
    EXPECT_EQ(recorder.pending(), 21u) << "the calls and the marker wait";
    EXPECT_EQ(recorder.missed(), 21) << "missed calls count at once";
    const QString held = QStringLiteral("! Der Anruf konnte nicht in die Anrufliste \"") +
                         QString::fromStdString(dbFile()) +
                         QStringLiteral("\" eingetragen werden: database is locked. Die Anrufe werden "
                                        "eingetragen, sobald die Anrufliste frei ist.");
    EXPECT_EQ(reports(), QStringList{held});

    // Still held at the next try: nothing more is said, nothing is lost.
    clienttest::runEventsUntil([] { return false; },
                               ringcast::client::JournalRecorder::RetryIntervalMs + 300);
    EXPECT_EQ(reports(), QStringList{held});
    EXPECT_EQ(recorder.pending(), 21u);

    // Free again: the timer writes them, in the order they came, without waiting for another call.
    other.release();
    ASSERT_TRUE(clienttest::runEventsUntil([&] { return recorder.pending() == 0; }, 3000));
    EXPECT_EQ(recordedCallers(), callers);
    EXPECT_TRUE(log().contains(QStringLiteral("< Die Anrufliste ist wieder frei: 21 Anrufe nachgetragen.")))
        << log().join(" | ").toStdString();
    EXPECT_EQ(recorder.missed(), 21);

    // Held once more, that is news again.
    other.hold();
    send(stage::BuildDatagram("4711", "0309999999", "", ""));
    settle();
    EXPECT_EQ(reports(), (QStringList{held, held}));
    other.release();
}

TEST_F(CallListTest, WaitingCallsGoInBeforeTheNextCallAndTheOldestGoWhenTooManyWait) {
    start();
    auto& recorder = form->recorder();
    recorder.setPendingCapacity(5);
    Holder other(dbFile());
    const std::vector<std::string> callers = numbered(0, 8);
    for (const std::string& caller : callers)
        send(stage::BuildDatagram("4711", caller, "", ""));
    settle(); // the ninth call: the first four are dropped
    EXPECT_EQ(shownCallers.size(), 8);
    EXPECT_EQ(recorder.pending(), 5u);
    EXPECT_EQ(recorder.missed(), 9);
    EXPECT_EQ(reports()
                  .filter(QStringLiteral("! Mehr als 5 Anrufe warten auf die Anrufliste: die ältesten "
                                         "gehen verloren."))
                  .size(),
              1)
        << reports().join(" | ").toStdString();

    // The next call after the release comes before the retry: the waiting calls go in ahead of it.
    other.release();
    const auto released = std::chrono::steady_clock::now();
    send(stage::BuildDatagram("4711", "0309999999", "", ""));
    settle();
    const bool beforeRetry = std::chrono::steady_clock::now() - released <
                             std::chrono::milliseconds(ringcast::client::JournalRecorder::RetryIntervalMs);
    std::vector<std::string> expected = {callers.begin() + 4, callers.end()};
    expected.push_back("0309999999");
    EXPECT_EQ(recordedCallers(), expected);
    EXPECT_EQ(recorder.pending(), 0u);
    EXPECT_TRUE(log().contains(
        QStringLiteral("! Die Anrufliste ist wieder frei: 5 Anrufe nachgetragen, 4 gingen verloren.")))
        << log().join(" | ").toStdString();
    if (!beforeRetry)
        std::printf("note: the machine was slow, the retry may have written the waiting calls\n");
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

// ---- the window ----

using Column = ringcast::client::CallListModel::Column;
constexpr std::int64_t Minute = 60000;
constexpr std::int64_t Base = 1797338589000; // 2026-12-15 13:03:09 UTC

TEST_F(CallListTest, ListShowsNewestFirstAndSortsAllRowsByTheClickedColumn) {
    start();
    // More calls than one page of the model: a sort of only the rows read so far would show here.
    for (int i = 0; i < 450; ++i)
        add(std::to_string(100000 + (i * 7919) % 450), "Name " + std::to_string(i), Base + i * Minute);
    openList();
    const QStringList received = shown(Column::Empfangen);
    ASSERT_EQ(received.size(), 450);
    EXPECT_EQ(received.first(),
              QDateTime::fromMSecsSinceEpoch(Base + 449 * Minute).toString("dd.MM.yyyy HH:mm:ss"));
    EXPECT_EQ(shown(Column::Name).first(), "Name 449");
    EXPECT_EQ(shown(Column::Name).last(), "Name 0");
    EXPECT_EQ(shown(Column::Msn).first(), "4711");
    EXPECT_EQ(shown(Column::Typ).first(), "telephony");
    EXPECT_EQ(shown(Column::Weg).first(), "UDP");

    QHeaderView* header = control<QTableView>("anrufe")->horizontalHeader();
    clickHeader(Column::Rufnummer);
    ASSERT_EQ(header->sortIndicatorSection(), int(Column::Rufnummer));
    QStringList numbers = shown(Column::Rufnummer);
    QStringList expected = numbers;
    std::sort(expected.begin(), expected.end());
    if (header->sortIndicatorOrder() == Qt::DescendingOrder)
        std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(numbers.first(), header->sortIndicatorOrder() == Qt::AscendingOrder ? "100000" : "100449");

    clickHeader(Column::Rufnummer); // the other way round
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(shown(Column::Rufnummer), expected);
}

TEST_F(CallListTest, FilterSearchesNumberAndNameAsTheUserTypes) {
    start();
    add("0301234567", "Erika Mustermann", Base);
    add("0309876543", "Max Meier", Base + Minute);
    add("0401111111", "Firma Erikson", Base + 2 * Minute);
    openList();
    QLineEdit* filter = control<QLineEdit>("filter");
    QTest::keyClicks(filter, "erik");
    EXPECT_EQ(shown(Column::Name), (QStringList{"Firma Erikson", "Erika Mustermann"}));
    filter->clear();
    QTest::keyClicks(filter, "0309");
    EXPECT_EQ(shown(Column::Name), QStringList{"Max Meier"});
    QTest::keyClicks(filter, "x");
    EXPECT_TRUE(shown(Column::Name).isEmpty());
    filter->clear();
    EXPECT_EQ(shown(Column::Name).size(), 3);
}

TEST_F(CallListTest, TheListSaysHowACallEndedAndFiltersTheMissedOnes) {
    start();
    add("0301234567", "Erika", Base, true, journal::OutcomeMissed);
    add("0309876543", "Max", Base + Minute, true, journal::OutcomeAnsweredElsewhere);
    add("0401111111", "Firma", Base + 2 * Minute, true);
    add("0402222222", "Erik", Base + 3 * Minute, true, journal::OutcomeMissed);
    openList();
    EXPECT_EQ(control<QTableView>("anrufe")->model()->headerData(Column::Ausgang, Qt::Horizontal).toString(),
              "Ausgang");
    EXPECT_EQ(shown(Column::Ausgang), (QStringList{"verpasst", "", "anderswo angenommen", "verpasst"}));
    auto* onlyMissed = control<QCheckBox>("nur_verpasste");
    EXPECT_EQ(onlyMissed->text(), "nur verpasste");
    EXPECT_FALSE(onlyMissed->isChecked());
    onlyMissed->click();
    EXPECT_EQ(shown(Column::Name), (QStringList{"Erik", "Erika"}));
    // Together with the text filter, and the export writes what is shown.
    QTest::keyClicks(control<QLineEdit>("filter"), "0301");
    EXPECT_EQ(shown(Column::Name), QStringList{"Erika"});
    control<QLineEdit>("filter")->clear();
    clickHeader(Column::Name);
    EXPECT_EQ(shown(Column::Ausgang), (QStringList{"verpasst", "verpasst"}));
    onlyMissed->click();
    EXPECT_EQ(shown(Column::Name).size(), 4);
}

// Numbers are shown grouped for reading, national ones of the home country ([anrufliste] land, 49 unless
// set) in their national form; the journal, the clipboard and the order keep the number as it came.
TEST_F(CallListTest, NumbersAreShownForReadingAndKeptAsTheyCame) {
    struct Case {
        const char* land;                                     // nullptr: not set
        std::vector<std::pair<std::string, QString>> numbers; // stored, shown
    };
    const Case cases[] = {
        {nullptr,
         {{"0301234567", "030 1234567"},
          {"+49301234567", "030 1234567"},
          {"+442079460000", "+44 20 7946 0000"},
          {"00442079460000", "+44 20 7946 0000"},
          {"4711", "4711"},               // an extension: no number of the plan
          {"", ""},                       // withheld
          {"0301234567x", "0301234567x"}, // text around the digits stays as it came
          {"<b>0301234567</b>", "<b>0301234567</b>"}}},
        {"44", {{"02079460000", "020 7946 0000"}, {"+49301234567", "+49 30 1234567"}}},
        {"kein Land", {{"0301234567", "030 1234567"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.land ? c.land : "not set");
        form.reset();
        std::filesystem::remove(dbFile());
        if (c.land)
            folder.writeSettings(
                {"[optionen]", "popup_aktivieren=1", "[anrufliste]", std::string("land=") + c.land});
        else
            folder.writeSettings({"[optionen]", "popup_aktivieren=1"});
        start();
        QStringList expected;
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            add(c.numbers[i].first, "Anrufer " + std::to_string(i),
                Base + static_cast<std::int64_t>(i) * Minute);
            expected.prepend(c.numbers[i].second);
        }
        openList();
        EXPECT_EQ(shown(Column::Rufnummer), expected);
        QTableView* view = control<QTableView>("anrufe");
        view->setCurrentIndex(view->model()->index(0, Column::Rufnummer));
        control<QAction>("NummerKopieren")->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.numbers.back().first);
        std::vector<std::string> stored;
        for (const auto& number : c.numbers)
            stored.push_back(number.first);
        EXPECT_EQ(recordedCallers(), stored);
        form->callList().close();
    }
}

TEST_F(CallListTest, AtItsDefaultSizeEveryColumnShowsItsTextsAndHeaderWhole) {
    start();
    // The widest of each column: a time with two-digit day and month, a long name and the longest outcome.
    add("+442079460000", "Erika Mustermann-Schmidt", Base, true, journal::OutcomeAnsweredElsewhere);
    add("0301234567", "Max", Base + Minute, false, journal::OutcomeMissed); // bold, and bold is wider
    ringcast::client::TAnrufliste& list = openList();
    QTableView* view = control<QTableView>("anrufe");
    QHeaderView* header = view->horizontalHeader();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    int total = 0;
    for (int column = 0; column < view->model()->columnCount(); ++column) {
        const int width = header->sectionSize(column);
        total += width;
        const QString title = view->model()->headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(width, header->sectionSizeHint(column)) << title.toStdString();
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            const QModelIndex cell = view->model()->index(row, column);
            const QVariant font = cell.data(Qt::FontRole);
            const QFontMetrics cellMetrics(font.isValid() ? font.value<QFont>() : view->font());
            const QString text = cell.data().toString();
            EXPECT_GT(width, cellMetrics.horizontalAdvance(text) + 6)
                << title.toStdString() << ": " << text.toStdString();
        }
    }
    EXPECT_LE(total, view->viewport()->width()) << "all columns fit without scrolling";
    EXPECT_LE(list.width(), 1366);
}

TEST_F(CallListTest, CallsNobodyHasSeenAreBoldUntilTheListIsOpenedAgain) {
    start();
    add("1", "alt", Base);
    add("2", "neu 1", Base + Minute, false);
    add("3", "neu 2", Base + 2 * Minute, false);
    openList();
    EXPECT_EQ(bold(Column::Name), (QStringList{"neu 2", "neu 1"}));
    EXPECT_EQ(journal().UnseenCount().value, 0);

    // A call that comes while the list is open appears at once, bold.
    send(stage::BuildDatagram("4711", "0305555555", "", "Gerade eben"));
    settle();
    EXPECT_EQ(shown(Column::Name).mid(0, 2), (QStringList{"", "Gerade eben"})); // the marker came last
    EXPECT_EQ(bold(Column::Name), (QStringList{"", "Gerade eben", "neu 2", "neu 1"}));
    EXPECT_EQ(journal().UnseenCount().value, 0);

    control<QPushButton>("SchliessenButton")->click();
    EXPECT_FALSE(form->callList().isVisible());
    openList();
    EXPECT_TRUE(bold(Column::Name).isEmpty());
}

TEST_F(CallListTest, ExportWritesTheShownRowsAsCsv) {
    start();
    add("0301234567", "M\u00fcller, \"Sohn\"", Base);
    add("0309876543", "Max Meier", Base + Minute);
    add("0401111111", "Firma M\u00fcller", Base + 2 * Minute);
    openList();
    QTest::keyClicks(control<QLineEdit>("filter"), "ller");
    clickHeader(Column::Name);
    const QStringList names = shown(Column::Name);
    ASSERT_EQ(names.size(), 2);

    testsupport::TempDir out;
    QString askedFilter;
    std::string file = out.file("anrufe.csv");
    ringcast::ui::SetSaveFileNameAsker([&](QWidget*, const QString& filter) {
        askedFilter = filter;
        return QString::fromStdString(file);
    });
    control<QPushButton>("ExportButton")->click();
    EXPECT_EQ(askedFilter, "CSV-Dateien ( *.csv ) (*.csv);;Alle Dateien (*)");
    const std::string csv = testsupport::ReadWholeFile(file);
    const std::vector<std::string_view> lines = stage::SplitLines(csv);
    ASSERT_EQ(lines.size(), 3u) << csv;
    EXPECT_EQ(lines[0], "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen");
    const bool ascending =
        control<QTableView>("anrufe")->horizontalHeader()->sortIndicatorOrder() == Qt::AscendingOrder;
    const std::string quoted = "\"M\u00fcller, \"\"Sohn\"\"\"";
    EXPECT_NE(lines[ascending ? 1 : 2].find(",0401111111,telephony,Firma M\u00fcller,UDP,ja"),
              std::string::npos)
        << csv;
    EXPECT_NE(lines[ascending ? 2 : 1].find(",0301234567,telephony," + quoted + ",UDP,ja"), std::string::npos)
        << csv;
    EXPECT_EQ(lines[1].substr(0, 19),
              journal::LocalIsoTime(ascending ? Base + 2 * Minute : Base).substr(0, 19));
    EXPECT_TRUE(boxes.isEmpty());

    // A file that cannot be written: the user is told why, the list stays as it was.
    file = out.file("fehlt/anrufe.csv");
    control<QPushButton>("ExportButton")->click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes.first().contains(QString::fromStdString(file))) << boxes.first().toStdString();
    EXPECT_EQ(reports(), QStringList{QStringLiteral("! ") + boxes.first()});
    EXPECT_EQ(shown(Column::Name), names);

    // Cancelled: nothing written, nothing said.
    file.clear();
    control<QPushButton>("ExportButton")->click();
    EXPECT_EQ(boxes.size(), 1);
}

TEST_F(CallListTest, DeleteRemovesTheSelectedCallsAndEmptyingAsksFirst) {
    start();
    for (int i = 0; i < 5; ++i)
        add("030" + std::to_string(i), "Anrufer " + std::to_string(i), Base + i * Minute);
    openList();
    selectRows({0, 2});
    control<QPushButton>("LoeschenButton")->click();
    EXPECT_EQ(shown(Column::Name), (QStringList{"Anrufer 3", "Anrufer 1", "Anrufer 0"}));
    EXPECT_EQ(journal().Count({}).value, 3);
    EXPECT_TRUE(questions.isEmpty());

    answer = false;
    control<QPushButton>("LeerenButton")->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(
        questions.first(),
        QStringLiteral("Alle Anrufe aus der Anrufliste löschen? Das kann nicht rückgängig gemacht werden."));
    EXPECT_EQ(journal().Count({}).value, 3);
    EXPECT_EQ(shown(Column::Name).size(), 3);

    answer = true;
    control<QPushButton>("LeerenButton")->click();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(journal().Count({}).value, 0);
    EXPECT_TRUE(shown(Column::Name).isEmpty());
}

TEST_F(CallListTest, TheSelectedNumberGoesToTheClipboard) {
    start();
    add("0301234567", "Erika", Base);
    add("+49 30 7654321", "Max", Base + Minute);
    ringcast::client::TAnrufliste& list = openList();
    QTableView* view = control<QTableView>("anrufe");
    auto* copy = list.findChild<QAction*>(QStringLiteral("NummerKopieren"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), "Nummer kopieren");
    EXPECT_TRUE(view->actions().contains(copy)) << "in the list's context menu";

    QGuiApplication::clipboard()->clear();
    view->setFocus();
    view->setCurrentIndex(view->model()->index(1, 0));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "0301234567");
    view->setCurrentIndex(view->model()->index(0, 2));
    copy->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "+49 30 7654321");
}

TEST_F(CallListTest, ANameWithMarkupNulAndThousandsOfLineBreaksIsKeptAndShownAsOneLineOfPlainText) {
    start();
    std::string breaks;
    for (int i = 0; i < 5000; ++i)
        breaks += "\\n";
    const std::string name = std::string("<b>fett</b>\0<img src=x>\r\n", 25) + breaks + "Ende";
    send(stage::BuildDatagram("4711", "<a href=\"x\">0301</a>", "", name));
    settle();
    const std::vector<journal::Call> calls = recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, name) << "stored exactly as it came";
    EXPECT_EQ(calls[0].caller, "<a href=\"x\">0301</a>");

    openList();
    const QAbstractItemModel* model = control<QTableView>("anrufe")->model();
    const QModelIndex cell = model->index(1, Column::Name); // the marker came last
    const QString text = cell.data().toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("<b>fett</b> <img src=x>  "))) << text.left(40).toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" Ende")));
    for (QChar c : text)
        ASSERT_GE(c.unicode(), 0x20) << "no control character in a cell";
    EXPECT_EQ(model->index(1, Column::Rufnummer).data().toString(), "<a href=\"x\">0301</a>");

    // The tool tip shows the text as typed, not as markup, and only its start.
    QTextDocument tip;
    tip.setHtml(cell.data(Qt::ToolTipRole).toString());
    const QString tipText = tip.toPlainText();
    EXPECT_TRUE(tipText.startsWith(QStringLiteral("<b>fett</b> <img src=x>")))
        << tipText.left(40).toStdString();
    EXPECT_LE(tipText.size(), 301);
    EXPECT_FALSE(tipText.contains(QLatin1Char('\n')));
}

TEST_F(CallListTest, WithoutAJournalTheWindowSaysSoAndOffersNothing) {
    testsupport::WriteWholeFile(dbFile(), randomBytes(8192));
    start();
    openList();
    auto* notice = control<QLabel>("Hinweis");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Die Anrufliste ist nicht verfügbar. Die Datei \"")))
        << notice->text().toStdString();
    for (const char* button : {"ExportButton", "LoeschenButton", "LeerenButton"})
        EXPECT_FALSE(control<QPushButton>(button)->isEnabled()) << button;
    EXPECT_FALSE(control<QLineEdit>("filter")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("SchliessenButton")->isEnabled());
    EXPECT_EQ(control<QTableView>("anrufe")->model()->rowCount(), 0);
}

// ---- the tray ----

// The red of the badge beside its number, where the plain icon is blue.
bool hasBadge(const QIcon& icon) {
    const QColor centre = icon.pixmap(128, 128).toImage().pixelColor(72, 34);
    return centre.red() > 150 && centre.blue() < 100;
}

TEST_F(CallListTest, TrayTellsHowManyCallsCameSinceTheListWasOpened) {
    TForm1& f = start();
    ringcast::ui::TrayBehaviour& tray = f.tray();
    EXPECT_EQ(tray.toolTip(), "Ringcast Client V" RINGCAST_VERSION);
    EXPECT_FALSE(hasBadge(tray.icon()));

    send(stage::BuildDatagram("4711", "0301111111", "", ""));
    send(stage::BuildDatagram("4711", "0302222222", "", ""));
    settle(); // the marker is the third
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Ringcast Client – 3 Anrufe in Abwesenheit"));
    EXPECT_TRUE(hasBadge(tray.icon()));

    // The tray's menu opens the list, and that resets the count.
    QMenu* menu = tray.trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* entry : menu->actions())
        entries.append(entry->objectName() + "=" + entry->text());
    EXPECT_EQ(entries, (QStringList{QStringLiteral("AnruflisteOeffnen1=Anrufliste öffnen"),
                                    QStringLiteral("TrayBeenden1=Beenden")}));
    menu->actions().first()->trigger();
    EXPECT_TRUE(f.callList().isVisible());
    EXPECT_EQ(tray.toolTip(), "Ringcast Client V" RINGCAST_VERSION);
    EXPECT_FALSE(hasBadge(tray.icon()));

    // While the list is open, a call shows there and is no missed call.
    settle();
    EXPECT_EQ(tray.toolTip(), "Ringcast Client V" RINGCAST_VERSION);
    f.callList().close();
    settle();
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Ringcast Client – 1 Anruf in Abwesenheit"));
    EXPECT_TRUE(hasBadge(tray.icon()));
}

TEST_F(CallListTest, CallsNobodySawBeforeARestartStillCountAsMissed) {
    start();
    add("1", "gesehen", Base);
    add("2", "verpasst", Base + Minute, false);
    add("3", "verpasst", Base + 2 * Minute, false);
    form.reset();
    TForm1& f = start();
    EXPECT_EQ(f.tray().toolTip(), QStringLiteral("Ringcast Client – 2 Anrufe in Abwesenheit"));
    f.Anrufliste1->trigger();
    EXPECT_EQ(f.tray().toolTip(), "Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(bold(Column::Rufnummer), (QStringList{"3", "2"}));
}

TEST_F(CallListTest, TrayMenuEndsTheProgramLikeDateiBeenden) {
    TForm1& f = start();
    bool closed = false;
    QObject::connect(&f, &TForm1::closed, [&] { closed = true; });
    f.tray().trayIcon()->contextMenu()->actions().last()->trigger();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(f.receiverActive());
}

} // namespace
