// The router's call monitor as the server's source of calls: the settings window, and the real main window
// connected to a call monitor played by the test on loopback, inside the test's own network namespace.
#include "server/UEinstellungen.h"
#include "server/callsource.h"
#include "serverfixture.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"
#include "support/loopback.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;
using ringcast::server::CallSourceKind;
using ringcast::server::RouterSource;
using ringcast::server::TEinstellungen;
using testsupport::WriteWholeFile;

namespace {

// ---- the settings' words ----

TEST(CallSourceSettings, RouterAddressForms) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"192.168.178.1", true, "192.168.178.1", 1012},
        {"192.168.178.1:1012", true, "192.168.178.1", 1012},
        {" router.local:4000 ", true, "router.local", 4000},
        {"[fd00::1]:1012", true, "fd00::1", 1012},
        {"[fd00::1]", true, "fd00::1", 1012},
        {"fd00::1", true, "fd00::1", 1012},
        {"", false, "", 0},
        {":1012", false, "", 0},
        {"router:", false, "", 0},
        {"router:0", false, "", 0},
        {"router:65536", false, "", 0},
        {"router:12ab", false, "", 0},
        {"rou ter:1012", false, "", 0},
        {"[fd00::1", false, "", 0},
        {"[fd00::1]x", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ringcast::server::RouterAddress a = ringcast::server::ParseRouterAddress(c.text);
        EXPECT_EQ(a.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        }
    }
    EXPECT_EQ(RouterSource::AddressText(ringcast::server::ParseRouterAddress("fd00::1")), "[fd00::1]:1012");
}

TEST(CallSourceSettings, SourceWordAndKeepAlive) {
    using ringcast::server::ReadCallSourceKind;
    EXPECT_EQ(ReadCallSourceKind("router"), CallSourceKind::Router);
    EXPECT_EQ(ReadCallSourceKind(" Router "), CallSourceKind::Router);
    EXPECT_EQ(ReadCallSourceKind("capi"), CallSourceKind::Capi);
    EXPECT_EQ(ReadCallSourceKind(""), CallSourceKind::Capi);
    EXPECT_EQ(ReadCallSourceKind("fritz"), CallSourceKind::Capi);
    EXPECT_EQ(ReadCallSourceKind(" SIP"), CallSourceKind::Sip);
    using ringcast::server::CallSourceValue;
    for (CallSourceKind kind : {CallSourceKind::Capi, CallSourceKind::Router, CallSourceKind::Sip})
        EXPECT_EQ(ReadCallSourceKind(CallSourceValue(kind)), kind);
    using ringcast::server::ReadRouterKeepAlive;
    EXPECT_EQ(ReadRouterKeepAlive(""), std::chrono::seconds(60));
    EXPECT_EQ(ReadRouterKeepAlive("0"), std::chrono::seconds(60));
    EXPECT_EQ(ReadRouterKeepAlive("-5"), std::chrono::seconds(60));
    EXPECT_EQ(ReadRouterKeepAlive("3"), std::chrono::seconds(3));
    EXPECT_EQ(ReadRouterKeepAlive("99999"), std::chrono::seconds(3600));
}

// ---- a call monitor on loopback ----

class FakeRouter {
public:
    FakeRouter() { listen(0); }
    ~FakeRouter() {
        for (int fd : m_clients)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Waits for the server to connect; false when it does not within the time.
    bool accept(int timeoutMs) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        m_clients.push_back(fd);
        return true;
    }
    void send(const std::string& text) {
        for (int fd : m_clients)
            EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // The router goes away: every connection and the listener closed (connections are refused meanwhile).
    void goAway() {
        for (int fd : m_clients)
            ::close(fd);
        m_clients.clear();
        ::close(m_listener);
        m_listener = -1;
    }
    void comeBack() { listen(m_port); }
    // Whether the server closed its end of every connection within the time.
    bool serverClosed(int timeoutMs = 2000) {
        for (int fd : m_clients) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, timeoutMs) != 1 || ::recv(fd, &byte, 1, 0) != 0)
                return false;
        }
        return true;
    }

private:
    void listen(std::uint16_t port) {
        const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(port, 4);
        EXPECT_GE(listener.fd, 0) << "cannot listen on port " << port;
        m_listener = listener.fd;
        m_port = listener.port;
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

class RouterTest : public ServerTest {
protected:
    void setSource(const char* source, const std::string& address) {
        ASSERT_TRUE(stage::WriteSetting(settings(), "anrufquelle", "quelle", source));
        ASSERT_TRUE(stage::WriteSetting(settings(), "anrufquelle", "router", address));
    }

    // Lets the main thread handle what the call monitor hands over until the condition holds.
    static bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    static bool logHas(const TForm1& form, const QString& line) { return afterBanner(form).contains(line); }
    // Waits for the server to connect while the main thread goes on handling what the monitor hands over
    // (its worker waits for each hand-over, so a test thread that only waited would hold it up).
    bool routerAccepts(int timeoutMs = 5000) {
        return processUntil([&] { return router.accept(0); }, timeoutMs);
    }
    static bool waitForLine(const TForm1& form, const QString& line, int timeoutMs = 5000) {
        return processUntil([&] { return logHas(form, line); }, timeoutMs);
    }

    FakeRouter router;
    testsupport::DatagramReceiver receiver;
};

TEST_F(RouterTest, RingIsAnnouncedLikeACapiCallAndTheOtherEventsOnlyInDebugMode) {
    ASSERT_TRUE(receiver.bound());
    WriteWholeFile(tel(), "\"49\",\"30\",\"1234567\",\"Erika Mustermann\"\r\n");
    setSource("router", router.address());
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    ASSERT_TRUE(routerAccepts());
    const QString connected =
        QStringLiteral("< Anrufmonitor des Routers verbunden: ") + QString::fromStdString(router.address());
    ASSERT_TRUE(waitForLine(*form, connected));
    EXPECT_TRUE(form->monitorActive());
    EXPECT_FALSE(form->action(QStringLiteral("Optionen1"))->isEnabled());
    EXPECT_FALSE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());

    // One line in two pieces, then the answer and the end, which say nothing without debug mode.
    router.send("15.12.26 08:00:00;RING;0;0301234567;47");
    router.send(
        "11;SIP0;\r\n15.12.26 08:00:07;CONNECT;0;12;0301234567;\n15.12.26 08:00:30;DISCONNECT;0;23;\n");
    std::optional<std::string> datagram;
    ASSERT_TRUE(processUntil([&] { return (datagram = receiver.receive(0)).has_value(); }));
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.msn, "4711");
    EXPECT_EQ(r.callerNumber, "0301234567");
    EXPECT_EQ(r.callType, "telephony");
    EXPECT_EQ(r.name, "Erika Mustermann");
    processUntil([] { return false; }, 300);
    EXPECT_EQ(afterBanner(*form), (QStringList{connected, QStringLiteral("Anruf auf 4711 von 0301234567.")}));
    EXPECT_FALSE(receiver.receive(0)); // CONNECT and DISCONNECT announce nothing

    form->Debug1Click();
    router.send(
        "15.12.26 08:01:00;CALL;1;12;4711;0301234567;SIP0;\n15.12.26 08:01:05;CONNECT;1;12;0301234567;\n"
        "15.12.26 08:01:30;DISCONNECT;1;25;\n15.12.26 08:01:31;RINGING;1;\n");
    EXPECT_TRUE(waitForLine(
        *form, QStringLiteral("Router: Abgehender Anruf 1 von Nebenstelle 12 (4711) an 0301234567 (SIP0).")));
    EXPECT_TRUE(waitForLine(
        *form, QStringLiteral("Router: Verbindung 1 an Nebenstelle 12 angenommen (0301234567).")));
    EXPECT_TRUE(waitForLine(*form, QStringLiteral("Router: Verbindung 1 beendet nach 25 s.")));
    EXPECT_TRUE(processUntil([&] {
        for (const QString& line : afterBanner(*form))
            if (line.startsWith(QStringLiteral("Router: ")) && line.contains(QStringLiteral("RINGING")))
                return true;
        return false;
    })) << afterBanner(*form).join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(receiver.receive(0));
}

TEST_F(RouterTest, WithheldCallerAndTheMsnFilter) {
    ASSERT_TRUE(receiver.bound());
    setSource("router", router.address());
    set("automatisch_aktivieren", "1");
    set("nur_bestimmte_msns", "1");
    WriteWholeFile(msn(), "4711\r\n");
    auto form = makeForm();
    ASSERT_TRUE(routerAccepts());
    ASSERT_TRUE(processUntil([&] { return form->monitorActive(); }));
    router.send("15.12.26 08:00:00;RING;0;;4712;SIP0;\n15.12.26 08:00:01;RING;1;;4711;SIP1;\n");
    std::optional<std::string> datagram;
    ASSERT_TRUE(processUntil([&] { return (datagram = receiver.receive(0)).has_value(); }));
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    EXPECT_EQ(r.msn, "4711"); // the call on 4712 was filtered
    EXPECT_EQ(r.callerNumber, "");
    processUntil([] { return false; }, 300);
    EXPECT_FALSE(receiver.receive(0));
}

TEST_F(RouterTest, RefusedFirstConnectionLeavesTheMonitorOff) {
    const std::string address = router.address();
    router.goAway();
    setSource("router", address);
    auto form = makeForm();
    form->aktiviertClick();
    const QString refused = QStringLiteral("! Anrufmonitor des Routers ") + QString::fromStdString(address) +
                            QStringLiteral(" nicht erreichbar: Connection refused");
    ASSERT_TRUE(waitForLine(*form, refused)) << afterBanner(*form).join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_EQ(form->routerSource().state(), RouterSource::State::Off);
    EXPECT_TRUE(form->action(QStringLiteral("Optionen1"))->isEnabled());
    EXPECT_TRUE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());
    // Nothing tries again behind the user's back.
    router.comeBack();
    EXPECT_FALSE(routerAccepts(1500));
}

// Switched on at start-up before the router is up (a power cut, a boot race): said once, the monitor stays on
// and connects by itself once the router listens, and its calls are announced.
TEST_F(RouterTest, AutomaticActivationWaitsForARouterThatComesLater) {
    ASSERT_TRUE(receiver.bound());
    const std::string address = router.address();
    router.goAway();
    setSource("router", address);
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    const QString refused = QStringLiteral("! Anrufmonitor des Routers ") + QString::fromStdString(address) +
                            QStringLiteral(" nicht erreichbar: Connection refused");
    ASSERT_TRUE(waitForLine(*form, refused)) << afterBanner(*form).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(form->monitorActive()) << "still switched on while it waits for the router";
    EXPECT_EQ(form->routerSource().state(), RouterSource::State::Reconnecting);
    EXPECT_FALSE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());
    processUntil([] { return false; }, 1500); // an attempt or two meet a closed port: nothing more is said
    router.comeBack();
    ASSERT_TRUE(routerAccepts(5000));
    const QString connected =
        QStringLiteral("< Anrufmonitor des Routers verbunden: ") + QString::fromStdString(address);
    ASSERT_TRUE(waitForLine(*form, connected));
    EXPECT_EQ(afterBanner(*form), (QStringList{refused, connected}));
    router.send("15.12.26 08:00:00;RING;3;0301234567;4711;SIP0;\n");
    std::optional<std::string> datagram;
    ASSERT_TRUE(processUntil([&] { return (datagram = receiver.receive(0)).has_value(); }));
    EXPECT_EQ(stage::ReadDatagram(*datagram).callerNumber, "0301234567");
}

TEST_F(RouterTest, SwitchingOffWhileItWaitsForTheRouterStopsTheAttempts) {
    const std::string address = router.address();
    router.goAway();
    setSource("router", address);
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    ASSERT_TRUE(
        processUntil([&] { return form->routerSource().state() == RouterSource::State::Reconnecting; }));
    form->action(QStringLiteral("aktiviert"))->trigger();
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("> Anrufmonitor des Routers deaktiviert."));
    EXPECT_FALSE(form->monitorActive());
    EXPECT_EQ(form->routerSource().state(), RouterSource::State::Off);
    EXPECT_TRUE(form->action(QStringLiteral("Optionen1"))->isEnabled());
    router.comeBack();
    EXPECT_FALSE(routerAccepts(2500)); // the next attempt would have come within 2 s
}

TEST_F(RouterTest, InvalidAddressIsLoggedAndNothingConnects) {
    setSource("router", "router:99999");
    auto form = makeForm();
    form->aktiviertClick();
    EXPECT_EQ(afterBanner(*form).last(),
              QStringLiteral("! Fehlerhafte Adresse des Routers: \"router:99999\""));
    EXPECT_FALSE(form->monitorActive());
    EXPECT_EQ(form->routerSource().state(), RouterSource::State::Off);
}

TEST_F(RouterTest, LostConnectionComesBackAndTheNextCallIsAnnounced) {
    ASSERT_TRUE(receiver.bound());
    setSource("router", router.address());
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    ASSERT_TRUE(routerAccepts());
    ASSERT_TRUE(processUntil([&] { return form->monitorActive(); }));

    router.goAway();
    ASSERT_TRUE(processUntil([&] {
        return afterBanner(*form)
                   .filter(QStringLiteral("! Verbindung zum Anrufmonitor des Routers verloren"))
                   .size() == 1;
    }));
    EXPECT_TRUE(form->monitorActive()); // still switched on while it comes back
    EXPECT_FALSE(form->action(QStringLiteral("Einstellungen1"))->isEnabled());
    router.comeBack();
    ASSERT_TRUE(routerAccepts(5000));
    ASSERT_TRUE(waitForLine(*form, QStringLiteral("< Anrufmonitor des Routers wieder verbunden: ") +
                                       QString::fromStdString(router.address())));
    router.send("15.12.26 08:00:00;RING;3;0301234567;4711;SIP0;\n");
    std::optional<std::string> datagram;
    ASSERT_TRUE(processUntil([&] { return (datagram = receiver.receive(0)).has_value(); }));
    EXPECT_EQ(stage::ReadDatagram(*datagram).callerNumber, "0301234567");
    EXPECT_EQ(afterBanner(*form).filter(QStringLiteral("! ")).size(), 1);
}

TEST_F(RouterTest, SwitchingOffWhileItComesBackStopsTheAttempts) {
    setSource("router", router.address());
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    ASSERT_TRUE(routerAccepts());
    ASSERT_TRUE(processUntil([&] { return form->monitorActive(); }));
    router.goAway();
    ASSERT_TRUE(
        processUntil([&] { return form->routerSource().state() == RouterSource::State::Reconnecting; }));
    form->aktiviertClick();
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("> Anrufmonitor des Routers deaktiviert."));
    EXPECT_FALSE(form->monitorActive());
    EXPECT_TRUE(form->action(QStringLiteral("Optionen1"))->isEnabled());
    router.comeBack();
    EXPECT_FALSE(routerAccepts(2500)); // the first retry would have come after 1 s
}

TEST_F(RouterTest, SwitchedOffTheConnectionCloses) {
    setSource("router", router.address());
    set("automatisch_aktivieren", "1");
    auto form = makeForm();
    ASSERT_TRUE(routerAccepts());
    ASSERT_TRUE(processUntil([&] { return form->monitorActive(); }));
    form->aktiviertClick();
    EXPECT_FALSE(form->monitorActive());
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("> Anrufmonitor des Routers deaktiviert."));
    // The router sees the connection end, and a call it reports now reaches nobody.
    EXPECT_TRUE(router.serverClosed());
    router.send("15.12.26 08:00:00;RING;3;0301234567;4711;SIP0;\n");
    processUntil([] { return false; }, 300);
    EXPECT_FALSE(receiver.receive(0));
}

// ---- the settings window ----

TEST_F(RouterTest, SettingsWindowRoundTripAndCheck) {
    auto form = makeForm();
    // The new entry comes after the ones the menu always had, which keep their places.
    QStringList system;
    for (QAction* menu : form->menuBar()->actions())
        if (menu->text() == QStringLiteral("System"))
            for (QAction* entry : menu->menu()->actions())
                system.append(entry->objectName());
    EXPECT_EQ(system, (QStringList{QStringLiteral("Optionen1"), QStringLiteral("Sendetest1"),
                                   QStringLiteral("aktiviert"), QStringLiteral("Einstellungen1")}));
    TEinstellungen& window = form->Einstellungen();
    auto* capi = child<QRadioButton>(window, "QuelleCapi");
    auto* viaRouter = child<QRadioButton>(window, "QuelleRouter");
    auto* address = child<QLineEdit>(window, "router");
    EXPECT_TRUE(capi->isChecked());
    EXPECT_FALSE(address->isEnabled());

    whileModal(
        [&] {
            viaRouter->setChecked(true);
            EXPECT_TRUE(address->isEnabled());
            address->setText(QStringLiteral("router:0"));
            child<QPushButton>(window, "OkButton")->click();
            EXPECT_TRUE(window.isVisible()); // a wrong address keeps the window open
            EXPECT_EQ(window.statusText(), QStringLiteral("Fehlerhafte Adresse des Routers."));
            EXPECT_EQ(beeps, 1);
            address->setText(QStringLiteral("192.168.178.1"));
            child<QPushButton>(window, "OkButton")->click();
        },
        [&] { form->action(QStringLiteral("Einstellungen1"))->trigger(); });
    EXPECT_EQ(stage::ReadSetting(settings(), "anrufquelle", "quelle"), "router");
    EXPECT_EQ(stage::ReadSetting(settings(), "anrufquelle", "router"), "192.168.178.1");

    // Abbrechen forgets what was changed.
    whileModal(
        [&] {
            EXPECT_TRUE(viaRouter->isChecked());
            capi->setChecked(true);
            child<QPushButton>(window, "AbbrechenButton")->click();
        },
        [&] { form->action(QStringLiteral("Einstellungen1"))->trigger(); });
    EXPECT_TRUE(viaRouter->isChecked());
    EXPECT_EQ(stage::ReadSetting(settings(), "anrufquelle", "quelle"), "router");
    EXPECT_TRUE(form->isVisible());
}

} // namespace
