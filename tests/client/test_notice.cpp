// Calls as desktop notifications: the text of a notification, the choice between popup, notification and
// both ([anrufliste] anzeige, chosen in the call list window), and what happens when no notification can be
// shown. The notification service is a fake here; tests/e2e/notify.sh drives a real one. Runs in a private
// network namespace, so datagrams stay inside.
#include "clienttest.h"

#include "client/callnotice.h"
#include "client/desktopnotifier.h"
#include "client/uanrufliste.h"
#include "client/umain.h"
#include "client/upopup.h"
#include "stage/datagram.h"
#include "ui/errorreport.h"
#include "ui/logpane.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

using ringcast::client::CallNotice;
using ringcast::client::CallNotifier;
using ringcast::client::NoticeForCall;
using ringcast::client::TForm1;

namespace {

constexpr std::uint16_t Port = 2727;

stage::DatagramReading reading(std::string caller, std::string name, std::string msn = "4711") {
    stage::DatagramReading call;
    call.accepted = true;
    call.timestamp = "2026-12-15 14:03:09";
    call.msn = std::move(msn);
    call.callerNumber = std::move(caller);
    call.callType = "telephony";
    call.name = std::move(name);
    return call;
}

struct NoticeCase {
    const char* what;
    stage::DatagramReading call;
    QString body;
};

TEST(NoticeText, SaysNumberNameAndMsnAsPlainText) {
    const QString replacement(QChar::ReplacementCharacter);
    std::string manyLines;
    for (int i = 0; i < 5000; ++i)
        manyLines += "Zeile\\n";
    const std::vector<NoticeCase> cases = {
        {"plain", reading("0301234567", "Erika Mustermann"),
         QStringLiteral("Rufnummer: 0301234567\nName: Erika Mustermann\nMSN: 4711")},
        {"unknown caller", reading("0401111111", ""), QStringLiteral("Rufnummer: 0401111111\nMSN: 4711")},
        {"markup stays text", reading("1", "<b>Fett</b> &amp; <a href='x'>Link</a>"),
         QStringLiteral("Rufnummer: 1\nName: <b>Fett</b> &amp; <a href='x'>Link</a>\nMSN: 4711")},
        {"line breaks of the phone book",
         reading("1", "M\xfcller\\nHauptstra\xdf"
                      "e 1"),
         QStringLiteral("Rufnummer: 1\nName: Müller\nHauptstraße 1\nMSN: 4711")},
        {"control characters and NUL",
         reading(std::string("0\x01"
                             "1",
                             3),
                 std::string("A\0B\rC\tD\x7f", 8)),
         QStringLiteral("Rufnummer: 0") + replacement + QStringLiteral("1\nName: A") + replacement +
             QStringLiteral("B") + replacement + QStringLiteral("C") + replacement + QStringLiteral("D") +
             replacement + QStringLiteral("\nMSN: 4711")},
        {"thousands of lines", reading("1", manyLines),
         QStringLiteral(
             "Rufnummer: 1\nName: Zeile\nZeile\nZeile\nZeile\nZeile\nZeile\nZeile\nZeile…\nMSN: 4711")},
        {"long fields", reading(std::string(300, '1'), std::string(2000, 'x'), std::string(150, '9')),
         QStringLiteral("Rufnummer: ") + QString(99, QLatin1Char('1')) + QStringLiteral("…\nName: ") +
             QString(599, QLatin1Char('x')) + QStringLiteral("…\nMSN: ") + QString(99, QLatin1Char('9')) +
             QStringLiteral("…")},
    };
    for (const NoticeCase& c : cases) {
        const CallNotice notice = NoticeForCall(c.call, 7000);
        EXPECT_EQ(notice.summary, QStringLiteral("Neuer Anruf!")) << c.what;
        EXPECT_EQ(notice.body, c.body) << c.what;
        EXPECT_EQ(notice.expireMs, 7000) << c.what;
    }
}

// Notes every notification and answers as told: shown, or not with a reason.
class FakeNotifier : public CallNotifier {
public:
    explicit FakeNotifier(std::vector<CallNotice>& notices, QString& problem)
        : m_notices(notices), m_problem(problem) {}
    Outcome notify(const CallNotice& notice) override {
        m_notices.push_back(notice);
        return {m_problem.isEmpty(), m_problem};
    }

private:
    std::vector<CallNotice>& m_notices;
    QString& m_problem;
};

const QString NoService = QStringLiteral("! Keine Desktop-Mitteilung möglich: kein Mitteilungsdienst "
                                         "vorhanden. Anrufe werden im Fenster angezeigt.");
const QString Back = QStringLiteral("< Desktop-Mitteilungen wieder verfügbar.");

class NoticeTest : public ::testing::Test {
protected:
    void TearDown() override {
        form.reset();
        ringcast::ui::SetErrorLogSink({});
    }

    // The client with its receiver on and the given settings lines; popups are noted and closed at once.
    TForm1& start(std::vector<std::string> settings) {
        settings.insert(settings.begin(), {"[optionen]", "popup_aktivieren=1"});
        folder.writeSettings(settings);
        form = std::make_unique<TForm1>();
        form->log->setEchoToStandardError(false);
        ringcast::ui::SetErrorLogSink([this](const QString& text) { form->loggen(text); });
        form->setNotifier(std::make_unique<FakeNotifier>(notices, problem));
        clienttest::activateWithQuickPopups(*form, popups);
        return *form;
    }
    // Sends a call and waits until it has been announced (its alarm line in the log).
    void call(const std::string& caller) {
        const qsizetype before = alarms();
        ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("4711", caller, "telephony", ""), Port));
        ASSERT_TRUE(QTest::qWaitFor([&] { return alarms() > before; }, 5000)) << caller;
    }
    qsizetype alarms() const { return log().count(QStringLiteral("! ANRUF ! ANRUF ! ANRUF !")); }
    QStringList log() const { return clienttest::logTexts(*form->log); }
    QStringList noticeLines() const {
        return log().filter(QRegularExpression(QStringLiteral("Desktop-Mitteilung")));
    }
    QStringList noticeCallers() const {
        QStringList callers;
        for (const CallNotice& notice : notices)
            callers.append(notice.body.section(QLatin1Char('\n'), 0, 0).mid(11));
        return callers;
    }
    QRadioButton* choice(const char* name) const {
        auto* button = form->callList().findChild<QRadioButton*>(QString::fromLatin1(name));
        EXPECT_NE(button, nullptr) << name;
        return button;
    }

    clienttest::ProgramFolder folder;
    std::unique_ptr<TForm1> form;
    std::vector<CallNotice> notices;
    QString problem; // empty: the fake service shows every notification
    QStringList popups;
};

TEST_F(NoticeTest, EachChoiceAnnouncesTheCallItsWay) {
    struct Case {
        const char* setting;
        bool serviceThere;
        QStringList popups;
        QStringList notified;
        QStringList lines;
    };
    const QStringList both = {QStringLiteral("0301"), QStringLiteral("0302")};
    const std::vector<Case> cases = {
        {"anzeige=fenster", true, both, {}, {}},
        {"anzeige=unbekannt", true, both, {}, {}}, // an unknown word: the popup, as before the choice existed
        {"anzeige=mitteilung", true, {}, both, {}},
        {"anzeige=beides", true, both, both, {}},
        {"anzeige=mitteilung", false, both, both, {NoService}},
        {"anzeige=beides", false, both, both, {NoService}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + (c.serviceThere ? ", service" : ", no service"));
        notices.clear();
        popups.clear();
        problem = c.serviceThere ? QString() : QStringLiteral("kein Mitteilungsdienst vorhanden");
        start({"[anrufliste]", c.setting});
        call("0301");
        call("0302");
        EXPECT_EQ(popups, c.popups);
        EXPECT_EQ(noticeCallers(), c.notified);
        EXPECT_EQ(noticeLines(), c.lines);
        form.reset();
    }
}

TEST_F(NoticeTest, ANotificationStaysAsLongAsThePopupWould) {
    start({"popups_schliessen=1", "popups_timeout=5", "[anrufliste]", "anzeige=mitteilung"});
    call("0301");
    form.reset();
    start({"popups_schliessen=0", "[anrufliste]", "anzeige=mitteilung"});
    call("0302");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].expireMs, 5000);
    EXPECT_EQ(notices[1].expireMs, 60000); // a minute: it would pile up on an empty desk otherwise
}

TEST_F(NoticeTest, AServiceThatComesAndGoesIsReportedOncePerChange) {
    problem = QStringLiteral("kein Mitteilungsdienst vorhanden");
    start({"[anrufliste]", "anzeige=mitteilung"});
    call("1");
    call("2");
    problem.clear();
    call("3");
    call("4");
    problem = QStringLiteral("der Mitteilungsdienst antwortet nicht");
    call("5");
    EXPECT_EQ(
        noticeLines(),
        (QStringList{NoService, Back,
                     QStringLiteral("! Keine Desktop-Mitteilung möglich: der Mitteilungsdienst antwortet "
                                    "nicht. Anrufe werden im Fenster angezeigt.")}));
    EXPECT_EQ(popups, (QStringList{"1", "2", "5"}));
}

TEST_F(NoticeTest, TheChoiceInTheCallListIsStoredAndTakesEffectAtOnce) {
    start({"[anrufliste]", "anzeige=beides"});
    form->Anrufliste1->trigger();
    EXPECT_TRUE(choice("AnzeigeBeides")->isChecked());
    EXPECT_FALSE(choice("AnzeigeFenster")->isChecked());

    QTest::mouseClick(choice("AnzeigeMitteilung"), Qt::LeftButton);
    EXPECT_EQ(folder.setting("anrufliste", "anzeige"), "mitteilung");
    call("0301");
    EXPECT_EQ(noticeCallers(), QStringList{"0301"});
    EXPECT_TRUE(popups.isEmpty());

    QTest::mouseClick(choice("AnzeigeFenster"), Qt::LeftButton);
    EXPECT_EQ(folder.setting("anrufliste", "anzeige"), "fenster");
    call("0302");
    EXPECT_EQ(noticeCallers(), QStringList{"0301"});
    EXPECT_EQ(popups, QStringList{"0302"});

    // Read again from the file the next time the program starts.
    form.reset();
    start({"[anrufliste]", "anzeige=mitteilung"});
    form->Anrufliste1->trigger();
    EXPECT_TRUE(choice("AnzeigeMitteilung")->isChecked());
}

TEST_F(NoticeTest, WithoutASessionBusTheRealNotifierSaysSo) {
    // The real notifier where no desktop session is: it must answer at once with the reason, not hang.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ringcast-test-bus");
    ringcast::client::DesktopNotifier notifier;
    const CallNotifier::Outcome outcome = notifier.notify(NoticeForCall(reading("1", "A"), -1));
    EXPECT_FALSE(outcome.shown);
    EXPECT_EQ(outcome.problem, QStringLiteral("keine Verbindung zum D-Bus der Sitzung"));
}

// A notification service on a fake bus: it answers, hangs (the call ends in the time limit's error) or is
// gone; every method it is asked is noted.
struct FakeBus {
    enum class State { Answers, Hangs, Gone };
    State state = State::Answers;
    QStringList capabilities = {QStringLiteral("body")};
    QStringList asked;
    QList<QDBusMessage> notified;
    uint nextId = 7;

    QDBusMessage call(const QDBusMessage& message) {
        asked.append(message.member());
        switch (state) {
        case State::Hangs:
            return QDBusMessage::createError(QDBusError::NoReply, QStringLiteral("Did not receive a reply."));
        case State::Gone:
            return QDBusMessage::createError(QDBusError::ServiceUnknown, QStringLiteral("not there"));
        case State::Answers:
            break;
        }
        if (message.member() == QStringLiteral("GetCapabilities"))
            return message.createReply(QVariant(capabilities));
        notified.append(message);
        return message.createReply(QVariant(nextId++));
    }
};

class ActionTest : public ::testing::Test {
protected:
    // Announces a call; the Notify call's actions and hints.
    QDBusMessage notify() {
        EXPECT_TRUE(notifier.notify(NoticeForCall(reading("1", "A"), 5000)).shown);
        return bus.notified.isEmpty() ? QDBusMessage() : bus.notified.back();
    }
    static QStringList actionsOf(const QDBusMessage& m) { return m.arguments().value(5).toStringList(); }
    static QVariantMap hintsOf(const QDBusMessage& m) { return m.arguments().value(6).toMap(); }

    FakeBus bus;
    int opened = 0;
    ringcast::client::DesktopNotifier notifier{[] { return std::chrono::steady_clock::now(); },
                                               [this](const QDBusMessage& m) { return bus.call(m); }};
    void SetUp() override {
        notifier.setOnOpenJournal([this] { ++opened; });
    }
};

TEST_F(ActionTest, TheCallListActionIsOfferedWhereTheServiceShowsActions) {
    const QDBusMessage plain = notify();
    EXPECT_EQ(actionsOf(plain), QStringList{});
    EXPECT_EQ(hintsOf(plain).value(QStringLiteral("category")).toString(), QStringLiteral("call.incoming"));
    EXPECT_EQ(plain.arguments().value(7).toInt(), 5000);

    // Another service comes up, one that shows actions.
    bus.state = FakeBus::State::Gone;
    EXPECT_FALSE(notifier.notify(NoticeForCall(reading("1", "A"), 5000)).shown);
    bus.state = FakeBus::State::Answers;
    bus.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};
    const QDBusMessage withActions = notify();
    EXPECT_EQ(actionsOf(withActions),
              (QStringList{QStringLiteral("anrufliste"), QStringLiteral("Anrufliste öffnen")}));
    EXPECT_EQ(hintsOf(withActions).value(QStringLiteral("category")).toString(),
              QStringLiteral("call.incoming"));
}

TEST_F(ActionTest, OnlyTheActionOfOurOwnNotificationOpensTheCallList) {
    bus.capabilities = {QStringLiteral("actions")};
    notify(); // id 7
    notify(); // id 8
    struct Case {
        const char* what;
        uint id;
        const char* key;
        int opened;
    };
    const std::vector<Case> cases = {
        {"another program's notification", 99, "anrufliste", 0},
        {"another key of ours", 7, "default", 0},
        {"an empty key", 7, "", 0},
        {"ours", 7, "anrufliste", 1},
        {"ours again", 8, "anrufliste", 1},
    };
    for (const Case& c : cases) {
        opened = 0;
        notifier.actionInvoked(c.id, QString::fromLatin1(c.key));
        EXPECT_EQ(opened, c.opened) << c.what;
    }
    // Closed: its id may be handed to another program's notification next.
    notifier.notificationClosed(7, 1);
    opened = 0;
    notifier.actionInvoked(7, QStringLiteral("anrufliste"));
    EXPECT_EQ(opened, 0);
    notifier.actionInvoked(8, QStringLiteral("anrufliste"));
    EXPECT_EQ(opened, 1);
}

TEST_F(ActionTest, OnlyTheLatestNotificationsAreRemembered) {
    bus.capabilities = {QStringLiteral("actions")};
    const std::size_t n = ringcast::client::DesktopNotifier::RememberedNotices + 1;
    for (std::size_t i = 0; i < n; ++i)
        notify(); // ids 7 .. 7 + n - 1
    notifier.actionInvoked(7, QStringLiteral("anrufliste"));
    EXPECT_EQ(opened, 0);
    notifier.actionInvoked(static_cast<uint>(7 + n - 1), QStringLiteral("anrufliste"));
    notifier.actionInvoked(8, QStringLiteral("anrufliste"));
    EXPECT_EQ(opened, 2);
}

class HoldOffTest : public ::testing::Test {
protected:
    using Outcome = CallNotifier::Outcome;
    Outcome notify() { return notifier.notify(NoticeForCall(reading("1", "A"), -1)); }
    // n calls in a row, each not shown for the hung service's reason; what the bus was asked meanwhile.
    QStringList quietCalls(int n) {
        bus.asked.clear();
        for (int i = 0; i < n; ++i) {
            const Outcome outcome = notify();
            EXPECT_FALSE(outcome.shown) << i;
            EXPECT_EQ(outcome.problem, Hung) << i;
        }
        return bus.asked;
    }

    const QString Hung = QStringLiteral("der Mitteilungsdienst antwortet nicht");
    using Clock = std::chrono::steady_clock;
    Clock::time_point now{std::chrono::hours(1000)};
    FakeBus bus;
    ringcast::client::DesktopNotifier notifier{[this] { return now; },
                                               [this](const QDBusMessage& m) { return bus.call(m); }};
};

TEST_F(HoldOffTest, AServiceThatHangsIsLeftAloneForAMinuteThenAskedOnce) {
    using std::chrono::seconds;
    ASSERT_TRUE(notify().shown);
    EXPECT_EQ(bus.asked, (QStringList{"GetCapabilities", "Notify"}));

    // The call that meets the hung service waits once; the calls after it do not ask the bus at all.
    bus.state = FakeBus::State::Hangs;
    EXPECT_EQ(quietCalls(1), QStringList{"Notify"});
    now += seconds(59);
    EXPECT_EQ(quietCalls(20), QStringList{});

    // Still hung when the minute is over: one call asks, and the next minute is quiet again.
    now += seconds(1);
    EXPECT_EQ(quietCalls(1), QStringList{"GetCapabilities"});
    now += seconds(30);
    EXPECT_EQ(quietCalls(5), QStringList{});

    // Back: the first call after the minute is a notification again, and so is every one after it.
    bus.state = FakeBus::State::Answers;
    now += seconds(29);
    EXPECT_EQ(quietCalls(1), QStringList{});
    now += seconds(1);
    bus.asked.clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(notify().shown) << i;
    EXPECT_EQ(bus.asked, (QStringList{"GetCapabilities", "Notify", "Notify", "Notify"}));
}

TEST_F(HoldOffTest, AServiceThatIsMissingIsAskedAgainForEachCall) {
    // No service answers at once, so nothing waits; one that starts meanwhile is used for the next call.
    bus.state = FakeBus::State::Gone;
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = notify();
        EXPECT_FALSE(outcome.shown);
        EXPECT_EQ(outcome.problem, QStringLiteral("kein Mitteilungsdienst vorhanden"));
    }
    EXPECT_EQ(bus.asked.size(), 3);
    bus.state = FakeBus::State::Answers;
    EXPECT_TRUE(notify().shown);
}

} // namespace
