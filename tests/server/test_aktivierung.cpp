// Switching the call monitor on and off from the server's main window, and the road of a call from the
// CAPI library to the datagram, with a scripted CAPI library in the process.
#include "capi/CpConst.h"
#include "capi/CpHand.h"
#include "capi/capi_fakes.h"
#include "capi/capimessagebox.h"
#include "server/capiqt.h"
#include "serverfixture.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"
#include "ui/codepage.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <filesystem>

using namespace servertest;
using capitest::Bytes;
using capitest::FakeCapiBinding;

namespace {

constexpr std::uint16_t ListenReq = 0x0580;
constexpr std::uint16_t AlertReq = 0x0180;
constexpr std::uint16_t ConnectResp = 0x0283;
constexpr std::uint16_t DisconnectResp = 0x0483;

class ActivationTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        binding = std::make_shared<FakeCapiBinding>();
        binding->stateAfterLoad = capi::CapiStateInstalled;
    }

    std::unique_ptr<TForm1> makeMonitoredForm() {
        auto form = std::make_unique<TForm1>(nullptr, binding);
        form->log().setEchoToStandardError(false);
        form->startUp();
        return form;
    }

    // Lets the GUI thread handle what the pump thread hands over until the condition holds.
    static bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // The pump waits for the next message once the GUI thread has taken the confirmation off its hands.
    bool pumpIdle() {
        return processUntil([this] { return binding->WaitUntilWaiting(std::chrono::milliseconds(0)); });
    }

    bool optionenEnabled(TForm1& f) { return f.action(QStringLiteral("Optionen1"))->isEnabled(); }

    std::shared_ptr<FakeCapiBinding> binding;
};

TEST_F(ActivationTest, ActivationWithDefaultOptionsListensOnControllerOne) {
    auto form = makeMonitoredForm();
    ASSERT_FALSE(form->monitorActive());
    form->action(QStringLiteral("aktiviert"))->trigger();

    EXPECT_TRUE(form->monitorActive());
    EXPECT_FALSE(optionenEnabled(*form));
    EXPECT_EQ(afterBanner(*form), QStringList{QStringLiteral("< CAPI aktiviert")});
    EXPECT_EQ(form->IdUDPClient1().Host, "0.0.0.0");
    EXPECT_EQ(form->IdUDPClient1().Port, 2727);
    auto listens = binding->PutsOf(ListenReq);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(capitest::DwordOf(listens[0].bytes, 8), 1u);           // controller
    EXPECT_EQ(capitest::DwordOf(listens[0].bytes, 16), 0x1FFF03FEu); // every CIP value
    // The confirmation (Info 0) adds nothing to the log.
    ASSERT_TRUE(processUntil([&] { return form->CAPIISDN1().Capi() != nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(afterBanner(*form).size(), 1);
}

TEST_F(ActivationTest, DeactivationAndReactivationKeepTheRegistration) {
    auto form = makeMonitoredForm();
    QAction* aktiviert = form->action(QStringLiteral("aktiviert"));
    aktiviert->trigger();
    aktiviert->trigger();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_TRUE(optionenEnabled(*form));
    aktiviert->trigger();
    EXPECT_TRUE(form->monitorActive());

    EXPECT_EQ(afterBanner(*form),
              (QStringList{QStringLiteral("< CAPI aktiviert"), QStringLiteral("> CAPI deaktiviert."),
                           QStringLiteral("< CAPI aktiviert")}));
    EXPECT_EQ(binding->registers, 1);
    auto listens = binding->PutsOf(ListenReq);
    ASSERT_EQ(listens.size(), 3u);
    EXPECT_EQ(capitest::DwordOf(listens[1].bytes, 16), 0u);
    EXPECT_EQ(capitest::DwordOf(listens[2].bytes, 16), 0x1FFF03FEu);
}

TEST_F(ActivationTest, AutomaticActivationAtStartUp) {
    set("automatisch_aktivieren", "1");
    auto form = makeMonitoredForm();
    EXPECT_TRUE(form->monitorActive());
    EXPECT_FALSE(optionenEnabled(*form));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("< CAPI aktiviert"));
}

// A phone book index that cannot be written (here a folder in its place) is reported, and the start-up goes
// on: the MSN filter is loaded and applies, the monitor is switched on, and Optionen/Ok keeps the MSN list.
TEST_F(ActivationTest, IndexThatCannotBeWrittenDoesNotStopTheStartUp) {
    testsupport::DatagramReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    testsupport::WriteWholeFile(tel(), "\"49\",\"30\",\"1234567\",\"Erika Mustermann\"\r\n");
    std::filesystem::create_directory(lst());
    testsupport::WriteWholeFile(msn(), "4711\r\n");
    set("nur_bestimmte_msns", "1");
    set("automatisch_aktivieren", "1");
    auto form = makeMonitoredForm();

    ASSERT_EQ(boxes.size(), 1) << boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(lst()))) << boxes[0].toStdString();
    EXPECT_EQ(afterBanner(*form),
              (QStringList{QStringLiteral("! ") + boxes[0], QStringLiteral("< CAPI aktiviert")}));
    EXPECT_TRUE(form->monitorActive());
    EXPECT_FALSE(form->Form2().reportsAllMsns());

    ASSERT_TRUE(pumpIdle());
    binding->Deliver(capitest::ConnectInd(0x101, 1, "4712", "0301234567"));
    binding->Deliver(capitest::ConnectInd(0x102, 1, "4711", "0301234567"));
    ASSERT_TRUE(processUntil([&] { return binding->PutsOf(ConnectResp).size() == 2; }));
    auto datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(stage::ReadDatagram(*datagram).msn, "4711");
    EXPECT_FALSE(receiver.receive(300)) << "the call on 4712 is filtered";

    // Switched off, the options opened and closed with Ok: the MSN list is still there.
    form->action(QStringLiteral("aktiviert"))->trigger();
    ASSERT_TRUE(optionenEnabled(*form));
    whileModal([&] { child<QPushButton>(form->Form2(), "OkButton")->click(); },
               [&] { form->action(QStringLiteral("Optionen1"))->trigger(); });
    EXPECT_EQ(testsupport::ReadWholeFile(msn()), "4711\r\n");
    EXPECT_FALSE(form->Form2().reportsAllMsns());
}

TEST_F(ActivationTest, HostAndPortComeFromTheOptionsField) {
    set("host", "192.168.1.5");
    set("port", "3000");
    auto form = makeMonitoredForm();
    form->aktiviertClick();
    EXPECT_EQ(form->IdUDPClient1().Host, "192.168.1.5");
    EXPECT_EQ(form->IdUDPClient1().Port, 3000);
}

TEST_F(ActivationTest, FieldWithoutColonIsAPortAlone) {
    auto form = makeMonitoredForm();
    auto* field = form->Form2().findChild<QLineEdit*>(QStringLiteral("host_und_port"));
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("4000"));
    // Activation uses what the options window saved and loaded again, never a field being edited.
    form->aktiviertClick();
    EXPECT_EQ(form->IdUDPClient1().Port, 2727);
    form->aktiviertClick();
    form->Form2().OkClick();
    form->Form2().laden(); // as the main window does when the options close
    form->aktiviertClick();
    EXPECT_EQ(form->IdUDPClient1().Host, "0.0.0.0");
    EXPECT_EQ(form->IdUDPClient1().Port, 4000);
}

struct FailureCase {
    const char* what;
    int stateAfterLoad;
    std::uint32_t registerResult;
};

class ActivationFailureTest : public ActivationTest, public ::testing::WithParamInterface<FailureCase> {};

// A monitor that cannot listen is reported and stays off instead of pretending to watch the line.
TEST_P(ActivationFailureTest, IsReportedAndLeavesTheMonitorOff) {
    binding->stateAfterLoad = GetParam().stateAfterLoad;
    binding->registerResult = GetParam().registerResult;
    auto form = makeMonitoredForm();
    form->aktiviertClick();

    EXPECT_FALSE(form->monitorActive());
    EXPECT_TRUE(optionenEnabled(*form));
    const QString expected = QStringLiteral("! CAPI konnte nicht aktiviert werden: ") +
                             ringcast::ui::FromCp1252(form->CAPIISDN1().ErrorString());
    EXPECT_EQ(afterBanner(*form), QStringList{expected});
    EXPECT_NE(form->CAPIISDN1().ErrorString(), "");
    EXPECT_NE(form->CAPIISDN1().Error(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Causes, ActivationFailureTest,
                         ::testing::Values(FailureCase{"library missing", capi::CapiStateFileNotFound, 0},
                                           FailureCase{"not installed", capi::CapiStateNotInstalled, 0},
                                           FailureCase{"registration refused", capi::CapiStateInstalled,
                                                       0x1008}));

TEST_F(ActivationTest, RefusedListenIsReportedAndTurnsTheMonitorOff) {
    binding->answerListen = false;
    auto form = makeMonitoredForm();
    form->aktiviertClick();
    ASSERT_TRUE(form->monitorActive());
    binding->Deliver(capitest::Conf(0x0581, 1, 0x2002));
    ASSERT_TRUE(processUntil([&] { return !form->monitorActive(); }));
    EXPECT_TRUE(optionenEnabled(*form));
    EXPECT_EQ(afterBanner(*form).last(),
              QStringLiteral("! CAPI: ") + ringcast::ui::FromCp1252(capi::CapiInfoText(0x2002)));
}

// Stands in for the wait before the next activation attempt: records each delay; the test runs the attempt.
class ManualReconnectTimer : public ringcast::server::ReconnectTimer {
public:
    struct State {
        std::vector<std::chrono::milliseconds> delays;
        std::function<void()> due;
    };
    explicit ManualReconnectTimer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void start(std::chrono::milliseconds delay, std::function<void()> due) override {
        m_state->delays.push_back(delay);
        m_state->due = std::move(due);
    }
    void stop() override { m_state->due = nullptr; }

private:
    std::shared_ptr<State> m_state;
};

class ReconnectTest : public ActivationTest {
protected:
    // The start-up with the test's timer for the waits in place.
    std::unique_ptr<TForm1> makeStartedForm() {
        auto form = std::make_unique<TForm1>(nullptr, binding);
        form->log().setEchoToStandardError(false);
        form->setReconnectTimer(std::make_unique<ManualReconnectTimer>(timer));
        form->startUp();
        return form;
    }
    std::unique_ptr<TForm1> makeActiveForm() {
        auto form = makeMonitoredForm();
        form->setReconnectTimer(std::make_unique<ManualReconnectTimer>(timer));
        form->aktiviertClick();
        EXPECT_TRUE(pumpIdle());
        return form;
    }
    // The pump gives up on a link that fails this often; afterwards the library answers again.
    void dropLink(TForm1& form) {
        binding->FailNextGets(capi::TCapiCallBack::LinkLostAfterFailures);
        // Wakes the pump (the harmless confirmation is left for the next registration).
        binding->Deliver(capitest::Conf(0x0581, 1, 0));
        ASSERT_TRUE(processUntil([&] { return form.reconnecting(); }));
    }
    // Runs the pending attempt, as the timer would when its wait is over.
    bool fire() {
        std::function<void()> due = std::move(timer->due);
        timer->due = nullptr;
        if (!due)
            return false;
        due();
        return true;
    }
    static std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> values) {
        std::vector<std::chrono::milliseconds> out;
        for (int v : values)
            out.push_back(std::chrono::seconds(v));
        return out;
    }

    std::shared_ptr<ManualReconnectTimer::State> timer = std::make_shared<ManualReconnectTimer::State>();
};

// The user switched the monitor on; a lost link does not switch it off. It is activated again after a
// second, and the next call is announced without anyone touching the menu.
TEST_F(ReconnectTest, LostLinkComesBackByItselfAndTheNextCallIsAnnounced) {
    testsupport::DatagramReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    auto form = makeActiveForm();
    dropLink(*form);
    EXPECT_TRUE(form->monitorActive()) << "the check mark shows the user's choice";
    EXPECT_FALSE(optionenEnabled(*form));
    EXPECT_EQ(afterBanner(*form), (QStringList{QStringLiteral("< CAPI aktiviert"),
                                               QStringLiteral("! Verbindung zum CAPI verloren.")}));
    EXPECT_EQ(timer->delays, seconds({1}));
    // The pump gave up instead of spinning on the failing link.
    const int gets = binding->GetCalls();
    processUntil([] { return false; }, 300);
    EXPECT_EQ(binding->GetCalls(), gets);

    binding->ClearPuts();
    ASSERT_TRUE(fire());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(form->monitorActive());
    EXPECT_EQ(binding->registers, 2);
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("< CAPI wieder aktiviert."));
    EXPECT_EQ(afterBanner(*form).size(), 3);
    auto listens = binding->PutsOf(ListenReq);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].applId, 2u); // the new registration
    EXPECT_EQ(capitest::DwordOf(listens[0].bytes, 16), 0x1FFF03FEu);

    ASSERT_TRUE(pumpIdle());
    binding->Deliver(capitest::ConnectInd(0x101, 1, "4711", "0301234567"));
    ASSERT_TRUE(processUntil([&] { return binding->PutsOf(ConnectResp).size() == 1; }));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("Anruf auf 4711 von 0301234567."));
    EXPECT_TRUE(receiver.receive(2000));
}

// While the box stays away the waits double from 1 s up to 60 s, quietly (debug mode says each step);
// switching the monitor off ends the attempts without touching the CAPI.
TEST_F(ReconnectTest, WaitsDoubleUpToAMinuteAndSwitchingOffStopsThem) {
    set("debug", "1");
    auto form = makeActiveForm();
    const qsizetype logged = texts(*form).size();
    binding->registerResult = 0x1004; // the box is not there: every registration fails
    dropLink(*form);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(fire()) << i;
    EXPECT_EQ(timer->delays, seconds({1, 2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(binding->registers, 1 + 8);
    QStringList log = texts(*form).mid(logged);
    EXPECT_EQ(log.count(QStringLiteral("! Verbindung zum CAPI verloren.")), 1);
    EXPECT_TRUE(log.filter(QStringLiteral("CAPI konnte nicht aktiviert werden")).isEmpty());
    EXPECT_EQ(log.value(1), QStringLiteral("Neuer Versuch, das CAPI zu aktivieren, in 1 s."));
    EXPECT_EQ(log.count(QStringLiteral("Neuer Versuch, das CAPI zu aktivieren, in 60 s.")), 3);
    EXPECT_EQ(log.filter(QStringLiteral("CAPI noch nicht erreichbar: ")).size(), 8);

    const std::size_t puts = binding->Puts().size();
    form->action(QStringLiteral("aktiviert"))->trigger();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(optionenEnabled(*form));
    EXPECT_EQ(texts(*form).last(), QStringLiteral("> CAPI deaktiviert."));
    EXPECT_FALSE(fire()) << "no attempt left pending";
    EXPECT_EQ(binding->Puts().size(), puts);
    EXPECT_EQ(binding->registers, 9);

    // Switched on again by hand, the box being back: an ordinary activation.
    binding->registerResult = 0;
    form->action(QStringLiteral("aktiviert"))->trigger();
    EXPECT_TRUE(form->monitorActive());
    EXPECT_EQ(texts(*form).last(), QStringLiteral("< CAPI aktiviert"));
}

// A link that drops again right after it came back does not start over at one second.
TEST_F(ReconnectTest, ALinkThatDropsAgainSoonWaitsLonger) {
    auto form = makeActiveForm();
    dropLink(*form);
    ASSERT_TRUE(fire());
    ASSERT_TRUE(pumpIdle());
    dropLink(*form);
    ASSERT_TRUE(fire());
    ASSERT_TRUE(pumpIdle());
    dropLink(*form);
    EXPECT_EQ(timer->delays, seconds({1, 2, 4}));
    EXPECT_EQ(afterBanner(*form).count(QStringLiteral("< CAPI wieder aktiviert.")), 2);
}

// Switched on at start-up while the box is not up yet (a power cut, a boot race): said once, the monitor
// stays on and is activated by itself once the box answers, with the waits of a lost link; the next call is
// announced without anyone touching the menu.
TEST_F(ReconnectTest, AutomaticActivationKeepsTryingUntilTheBoxAnswers) {
    testsupport::DatagramReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    set("automatisch_aktivieren", "1");
    binding->stateAfterLoad = capi::CapiStateNotInstalled; // what the library says while the box is away
    auto form = makeStartedForm();
    const QString failed = QStringLiteral("! CAPI konnte nicht aktiviert werden: Zustand 3");
    EXPECT_EQ(afterBanner(*form), QStringList{failed});
    EXPECT_TRUE(form->monitorActive());
    EXPECT_TRUE(form->reconnecting());
    EXPECT_FALSE(optionenEnabled(*form));
    ASSERT_TRUE(fire());
    ASSERT_TRUE(fire());
    EXPECT_EQ(timer->delays, seconds({1, 2, 4}));
    EXPECT_EQ(afterBanner(*form), QStringList{failed}) << "one line, not one per attempt";

    binding->stateAfterLoad = capi::CapiStateInstalled; // the box is up: the library finds it again
    ASSERT_TRUE(fire());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(form->monitorActive());
    EXPECT_EQ(afterBanner(*form), (QStringList{failed, QStringLiteral("< CAPI aktiviert")}));
    EXPECT_EQ(binding->registers, 1);
    ASSERT_EQ(binding->PutsOf(ListenReq).size(), 1u);
    EXPECT_FALSE(fire()) << "no attempt left pending";

    ASSERT_TRUE(pumpIdle());
    binding->Deliver(capitest::ConnectInd(0x101, 1, "4711", "0301234567"));
    ASSERT_TRUE(processUntil([&] { return binding->PutsOf(ConnectResp).size() == 1; }));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("Anruf auf 4711 von 0301234567."));
    EXPECT_TRUE(receiver.receive(2000));
}

TEST_F(ReconnectTest, SwitchingOffWhileTheStartUpActivationKeepsTryingStopsIt) {
    set("automatisch_aktivieren", "1");
    binding->registerResult = 0x1004; // the box turns registrations away
    auto form = makeStartedForm();
    ASSERT_TRUE(form->reconnecting());
    ASSERT_TRUE(fire());
    form->action(QStringLiteral("aktiviert"))->trigger();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(optionenEnabled(*form));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("> CAPI deaktiviert."));
    EXPECT_FALSE(fire()) << "no attempt left pending";
    EXPECT_EQ(binding->registers, 2);
}

// Waiting does not bring a library that cannot be loaded, and a failed activation by hand is seen at once by
// the one who asked: both leave the monitor off.
TEST_F(ReconnectTest, MissingLibraryAndActivationByHandAreNotTriedAgain) {
    set("automatisch_aktivieren", "1");
    binding->stateAfterLoad = capi::CapiStateFileNotFound;
    auto form = makeStartedForm();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(timer->delays.empty());

    auto byHand = std::make_shared<FakeCapiBinding>();
    byHand->stateAfterLoad = capi::CapiStateNotInstalled;
    binding = byHand;
    set("automatisch_aktivieren", "0");
    form = makeStartedForm();
    form->action(QStringLiteral("aktiviert"))->trigger();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_FALSE(form->reconnecting());
    EXPECT_TRUE(timer->delays.empty());
}

// Switched off, the monitor keeps its registration; losing that link brings nothing back.
TEST_F(ReconnectTest, LostLinkWhileSwitchedOffIsOnlyReported) {
    auto form = makeActiveForm();
    form->aktiviertClick();
    ASSERT_FALSE(form->monitorActive());
    ASSERT_TRUE(pumpIdle());
    binding->FailNextGets(capi::TCapiCallBack::LinkLostAfterFailures);
    binding->Deliver(capitest::Conf(0x0581, 1, 0));
    ASSERT_TRUE(processUntil(
        [&] { return afterBanner(*form).last() == QStringLiteral("! Verbindung zum CAPI verloren."); }));
    EXPECT_FALSE(form->reconnecting());
    EXPECT_FALSE(form->monitorActive());
    EXPECT_TRUE(timer->delays.empty());
}

TEST_F(ActivationTest, IncomingCallIsAnnouncedAndIgnored) {
    testsupport::DatagramReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    testsupport::WriteWholeFile(tel(), "\"49\",\"30\",\"1234567\",\"Erika Mustermann\"\r\n");
    auto form = makeMonitoredForm();
    form->aktiviertClick();
    binding->Deliver(capitest::ConnectInd(0x101, 1, "4711", "0301234567"));

    ASSERT_TRUE(processUntil([&] { return binding->PutsOf(ConnectResp).size() == 1; }));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("Anruf auf 4711 von 0301234567."));
    auto puts = binding->Puts();
    std::vector<std::uint16_t> order;
    for (const auto& p : puts)
        if (p.Command() != ListenReq)
            order.push_back(p.Command());
    EXPECT_EQ(order, (std::vector<std::uint16_t>{AlertReq, ConnectResp}));
    const Bytes resp = binding->PutsOf(ConnectResp)[0].bytes;
    EXPECT_EQ(capitest::DwordOf(resp, 8), 0x101u);
    EXPECT_EQ(capitest::WordOf(resp, 12), 1); // ignore the call: the phones go on ringing

    auto datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.msn, "4711");
    EXPECT_EQ(r.callerNumber, "0301234567");
    EXPECT_EQ(r.callType, capi::CipValueText(1));
    EXPECT_EQ(r.name, "Erika Mustermann");

    binding->Deliver(capitest::DisconnectInd(0x101));
    ASSERT_TRUE(processUntil([&] { return binding->PutsOf(DisconnectResp).size() == 1; }));
    EXPECT_EQ(form->CAPIISDN1().ConnectionInfos().Count(), 0);
}

// The CAPI side's information boxes (here for a message it does not know) look like information, not like
// an error: the server passes the kind on to the box it builds.
TEST_F(ActivationTest, UnknownMessageGetsAnInformationBoxWithOneOkButton) {
    struct Shown {
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        int buttonCount;
    };
    std::vector<Shown> shown;
    ringcast::ui::SetMessageBoxHandler(
        [&](QWidget* parent, const QString& title, const QString& text, ringcast::ui::MessageKind kind) {
            auto box = ringcast::ui::BuildMessageBox(parent, title, text, kind);
            shown.push_back(
                {box->text(), box->icon(), box->standardButtons(), static_cast<int>(box->buttons().size())});
        });
    ringcast::server::ShowCapiBoxesAsMessageBoxes();
    auto form = makeMonitoredForm();
    form->aktiviertClick();
    ASSERT_TRUE(pumpIdle());
    binding->Deliver(capitest::MsgBuilder(0x0881).Dword(0x101).Word(0).Build());
    bool arrived = processUntil([&] { return !shown.empty(); });
    capi::SetCapiMessageBoxHandler({});
    ASSERT_TRUE(arrived);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, QStringLiteral("Unbekannte Message. 2177"));
    EXPECT_EQ(shown[0].icon, QMessageBox::Information);
    EXPECT_EQ(shown[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(shown[0].buttonCount, 1);
}

TEST_F(ActivationTest, ClosingTheProgramReleasesTheApplication) {
    auto form = makeMonitoredForm();
    form->aktiviertClick();
    ASSERT_TRUE(pumpIdle());
    form.reset();
    EXPECT_EQ(binding->releases, 1);
}

} // namespace
