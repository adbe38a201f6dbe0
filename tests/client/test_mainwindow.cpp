// The main window: start-up, the receiver switch, the receive handler with the popup, the debug switch,
// the menus and the tray. Runs in a private network namespace, so datagrams stay inside.
#include "clienttest.h"
#include "stage/version.h"

#include "client/umain.h"
#include "client/uoptionen.h"
#include "client/upopup.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"
#include "ui/fueber.h"
#include "ui/logpane.h"
#include "ui/tray.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

using ringcast::client::TForm1;

namespace {

// Drives the real main window through its menu actions and through datagrams sent to its port, and
// checks the log, the popups and the settings file. start() builds the window, replaces the modal
// loops and runs the start-up; from then on the popup runner copies every popup's texts into
// shown, calls whilePopupOpen and closes the popup, so no test waits for a user. Settings have to
// be written before start(), which reads them. markLog() goes directly before the action whose
// lines logAfterStart() is to return, and settle() before a check that nothing was shown.
constexpr std::uint16_t Port = 2727;

const QStringList Banner = {"",
                            "  Ringcast Client V" RINGCAST_VERSION,
                            QStringLiteral("  Freie Software des Ringcast-Projekts."),
                            QStringLiteral("  Übertragen von ISDN-Informationen an andere Rechner."),
                            "  https://ringcast.example.org/",
                            "",
                            "  Willkommen.",
                            ""};

// The texts of one popup, copied while it is open because the same popup window is filled again
// for the next call. The field order has to match the push_back in start().
struct ShownCall {
    QString timestamp, msn, caller, type, memo;
};

class MainWindowTest : public ::testing::Test {
protected:
    // Popups on and the receiver off: nothing listens after start() unless a test writes
    // automatisch_aktivieren=1.
    void SetUp() override { folder.writeSettings({"[optionen]", "popup_aktivieren=1"}); }

    // Creates the window and runs the start-up; popups are recorded and closed at once.
    TForm1& start() {
        form = std::make_unique<TForm1>();
        form->log->setEchoToStandardError(false);
        // Both runners have to be in place before startUp(), because with automatisch_aktivieren=1
        // the receiver is already on when it returns.
        form->popup().setModalRunner([this](QDialog& dialog) {
            auto& popup = static_cast<ringcast::client::TForm3&>(dialog);
            // Recorded before the hook runs, so inside whilePopupOpen shown.size() already counts
            // the open popup: it is 1 during the first.
            shown.push_back({popup.Label6->text(), popup.Label7->text(), popup.Label8->text(),
                             popup.Label9->text(), popup.Memo1->toPlainText()});
            if (whilePopupOpen)
                whilePopupOpen();
            // Closes through the button's own handler, so the popup's result is the one a click
            // would leave.
            popup.Button1Click();
            return popup.result();
        });
        form->setModalRunner([this](QDialog& dialog) {
            modalWindows.push_back(dialog.objectName());
            // Checked inside the runner because this is the only moment the main window is hidden;
            // it is visible again when the menu action returns.
            EXPECT_FALSE(form->isVisible()) << "the main window hides while another window is open";
            return 0;
        });
        form->startUp();
        return *form;
    }
    QStringList log() const { return clienttest::logTexts(*form->log); }
    // The mark is a number of lines, not a position in time: it fits only while the pane has not
    // yet dropped old lines. Without markLog() the mark is 0 and the whole log comes back.
    QStringList logAfterStart() const { return log().mid(startLines); }
    void markLog() { startLines = log().size(); }
    // Runs the event loop while it waits, which the receive handler needs in order to show
    // anything. Returns as soon as the count is reached, so later popups may still follow.
    bool waitForPopups(std::size_t count) {
        return QTest::qWaitFor([&] { return shown.size() >= count; }, 5000);
    }
    // Waits until the handler has dealt with a datagram that shows nothing, by sending a marker call after
    // it: datagrams are handled in order, so once the marker's popup is there the one before is done.
    void settle() {
        // Relative to the popups already there, so settle() can also be used after calls that were
        // shown.
        std::size_t before = shown.size();
        ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("0", "marker", "", ""), Port));
        ASSERT_TRUE(waitForPopups(before + 1));
        // If the earlier datagram was shown after all, either it is the last entry here and this
        // fails, or it stays in shown below the marker and the caller's check for an empty list
        // fails.
        ASSERT_EQ(shown.back().caller, "marker");
        // Only the popup entry is taken back. The marker's log lines stay, and tests that read the
        // log after settle() have to allow for them.
        shown.pop_back();
    }

    // Members are destroyed in reverse order, so the folder and the fixed clock still exist while
    // the window is torn down.
    clienttest::ProgramFolder folder;
    // Holds still the log's timestamps and the time that goes into datagrams, so expected texts
    // can be written out and a token does not age during a slow run.
    testsupport::FixedClock clock{stage::MakeLocalTime(2026, 12, 15, 14, 3, 9)};
    std::unique_ptr<TForm1> form;
    std::vector<ShownCall> shown;
    std::function<void()> whilePopupOpen;
    QStringList modalWindows;
    int startLines = 0;
};

TEST_F(MainWindowTest, StartUpWritesTheBannerAndSetsTheCaptions) {
    TForm1& f = start();
    EXPECT_EQ(log(), Banner);
    EXPECT_EQ(f.log->lines().at(1), "[2026.12.15 14:03]   Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.windowTitle(), " Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.options().windowTitle(), " Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.popup().windowTitle(), " Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.about().windowTitle(), " Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.about().textLines().at(6), "Ringcast Client V" RINGCAST_VERSION);
    EXPECT_EQ(f.objectName(), "Form1");
    EXPECT_EQ(f.size(), QSize(443, 291));
    EXPECT_FALSE(f.receiverActive());
    EXPECT_FALSE(f.aktiviert1->isChecked());
    EXPECT_TRUE(f.Optionen1->isEnabled());
    EXPECT_FALSE(f.debugMode());
    EXPECT_FALSE(f.InTray());
    EXPECT_EQ(f.options().hostUndPort(), "0.0.0.0:2727");

    QStringList menus;
    for (QAction* menu : f.MainMenu1->actions()) {
        QStringList entries;
        for (QAction* entry : menu->menu()->actions())
            entries.append(entry->objectName() + "=" + entry->text());
        menus.append(menu->text() + ": " + entries.join(", "));
    }
    EXPECT_EQ(menus,
              QStringList({"Datei: Beenden1=Beenden",
                           QStringLiteral(
                               "System: Optionen1=Optionen, aktiviert1=aktiviert, Schluessel1=Schlüssel des "
                               "Servers…, MQTT1=MQTT-Broker…, Anrufliste1=Anrufliste"),
                           QStringLiteral("Log: Lschen1=Löschen, Speichern1=Speichern, debug1=Debug"),
                           QStringLiteral("?: ber1=Über")}));
}

TEST_F(MainWindowTest, DebugSwitchSurvivesARestart) {
    folder.writeSettings({"[optionen]", "debug=1", "automatisch_aktivieren=1"});
    TForm1& f = start();
    // The debug switch is read first, which is why its own message precedes the others. "Optionen
    // geladen." appears only with debug on; the plain start-up above logs the banner alone.
    EXPECT_EQ(log(),
              Banner + QStringList({"Debug ist nun aktiviert.", "Optionen geladen.", "> System aktiviert."}));
    EXPECT_TRUE(f.debugMode());
    EXPECT_TRUE(f.receiverActive());
    EXPECT_TRUE(f.aktiviert1->isChecked());
    EXPECT_FALSE(f.Optionen1->isEnabled());

    markLog();
    f.debug1->trigger();
    EXPECT_FALSE(f.debugMode());
    // The switch is written to the file at once, while the window is still open.
    EXPECT_EQ(folder.setting("optionen", "debug"), "0");
    EXPECT_EQ(logAfterStart(), QStringList({"Debug ist nun deaktiviert."}));
}

TEST_F(MainWindowTest, ActivationAndDeactivation) {
    TForm1& f = start();
    markLog();
    f.aktiviert1->trigger();
    EXPECT_TRUE(f.receiverActive());
    EXPECT_TRUE(f.aktiviert1->isChecked());
    EXPECT_FALSE(f.Optionen1->isEnabled());
    f.aktiviert1->trigger();
    EXPECT_FALSE(f.receiverActive());
    EXPECT_FALSE(f.aktiviert1->isChecked());
    EXPECT_TRUE(f.Optionen1->isEnabled());
    EXPECT_EQ(logAfterStart(), QStringList({"> System aktiviert.", "< System deaktiviert."}));

    // Nothing arrives while inactive; activating again receives.
    ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("1", "vorher", "", ""), Port));
    f.aktiviert1->trigger();
    // Had "vorher" been kept somewhere, it would be handled before the marker and remain in shown.
    settle();
    EXPECT_TRUE(shown.empty());
}

TEST_F(MainWindowTest, ActivationFailsForUnusableAddressOrPort) {
    // Port 0, ports above 65535, texts without a number in front, and addresses that cannot be
    // bound here. "99999x" is read as 99999 and is too large; "$0" is hexadecimal for 0; ":q2727"
    // fails because the number does not come first.
    const std::vector<const char*> texts = {
        "0.0.0.0:0", "0.0.0.0:65536",  "0.0.0.0:abc", "0.0.0.0:",       "0.0.0.0:-5",  ":q2727",
        "0.0.0.0: ", "0.0.0.0:99999x", "0.0.0.0:$0",  "192.0.2.1:2727", "rechner:2727"};
    TForm1& f = start();
    for (const char* text : texts) {
        f.options().host_und_port->setText(text);
        f.options().speichern(); // saved with Ok, as a user does
        markLog();
        f.aktiviert1->trigger();
        EXPECT_EQ(logAfterStart(), QStringList({"! Fehler beim Aktivieren der Netzwerkschnittstelle."}))
            << text;
        EXPECT_FALSE(f.receiverActive()) << text;
        // trigger() ticks a checkable entry before its handler runs, so a failed activation has to
        // take the tick back.
        EXPECT_FALSE(f.aktiviert1->isChecked()) << text;
        EXPECT_TRUE(f.Optionen1->isEnabled()) << text;
    }
    // A port text without an address means every adapter.
    f.options().host_und_port->setText("2727");
    f.options().speichern(); // saved with Ok, as a user does
    // The failed attempts before this must not leave anything behind that stops a good activation.
    f.aktiviert1->trigger();
    EXPECT_TRUE(f.receiverActive());
}

TEST_F(MainWindowTest, PortTextIsReadAsTheNumberInFront) {
    // The port starts after the first colon; leading blanks are skipped and reading stops at the
    // first character that does not belong to the number. A dollar sign means hexadecimal: $AA8 is
    // 10*256 + 10*16 + 8 = 2728. In "2728:2729" the second colon ends the number, so 2728 counts.
    const std::vector<std::pair<const char*, std::uint16_t>> texts = {
        {"0.0.0.0:2727 ", 2727},   {"0.0.0.0:2727x", 2727},  {":2727x", 2727},
        {"127.0.0.1:2727;", 2727}, {"0.0.0.0:  $AA8", 2728}, {"0.0.0.0:2728:2729", 2728}};
    TForm1& f = start();
    for (const auto& [text, port] : texts) {
        f.options().host_und_port->setText(text);
        f.options().speichern(); // saved with Ok, as a user does
        markLog();
        f.aktiviert1->trigger();
        EXPECT_EQ(logAfterStart(), QStringList({"> System aktiviert."})) << text;
        // Stops the test here because the trigger at the end of the loop would otherwise switch
        // the receiver on instead of off and reverse every later round.
        ASSERT_TRUE(f.receiverActive()) << text;
        EXPECT_EQ(f.receiver().boundPort(), port) << text;
        // Off again, as the next round needs a fresh activation to bind its own port.
        f.aktiviert1->trigger();
    }
    // And it really listens there.
    f.options().host_und_port->setText("0.0.0.0:2727 ");
    f.options().speichern(); // saved with Ok, as a user does
    f.aktiviert1->trigger();
    ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("1", "angekommen", "", ""), Port));
    ASSERT_TRUE(waitForPopups(1));
    EXPECT_EQ(shown[0].caller, "angekommen");
}

TEST_F(MainWindowTest, PortHeldByAnotherProgram) {
    clienttest::ExclusivePort other(Port);
    // Without the port really being held, the activation would succeed and the test would say
    // nothing about a conflict.
    ASSERT_TRUE(other.held());
    TForm1& f = start();
    markLog();
    f.aktiviert1->trigger();
    EXPECT_EQ(logAfterStart(), QStringList({"! Fehler beim Aktivieren der Netzwerkschnittstelle."}));
    EXPECT_FALSE(f.aktiviert1->isChecked());
    EXPECT_TRUE(f.Optionen1->isEnabled());
}

TEST_F(MainWindowTest, AcceptedCallIsLoggedAndShown) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1", "host=127.0.0.1"});
    start();
    markLog();
    // The name holds one Latin-1 octet for the umlaut, a semicolon and a written-out backslash-n.
    // As the last field it keeps its semicolon, although semicolons separate the fields before it,
    // and the two characters backslash and n become a line break.
    ASSERT_TRUE(clienttest::sendDatagram(
        stage::BuildDatagram("4711", "0301234567", "Sprache", "M\xfcller;\\nFirma"), Port));
    ASSERT_TRUE(waitForPopups(1));
    EXPECT_EQ(shown[0].timestamp, "2026-12-15 14:03:09");
    EXPECT_EQ(shown[0].msn, "4711");
    EXPECT_EQ(shown[0].caller, "0301234567");
    EXPECT_EQ(shown[0].type, "Sprache");
    EXPECT_EQ(shown[0].memo, QStringLiteral("\nMüller;\nFirma"));
    // A line break in the name starts a new log line, so "Müller;" and "Firma" stand apart.
    // settle() is not used here, since its marker would add lines to this exact comparison.
    EXPECT_EQ(
        logAfterStart(),
        QStringList({"", "! ANRUF ! ANRUF ! ANRUF !", "", "Anruf am 2026-12-15 14:03:09", "Anruf auf 4711",
                     "Anruf von 0301234567", "Anruftyp Sprache", "", QStringLiteral("Müller;"), "Firma"}));
}

TEST_F(MainWindowTest, StaleTokenIsDroppedSilentlyUnlessDebugIsOn) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1"});
    TForm1& f = start();
    std::string stale;
    {
        // The token depends on the time the datagram is built. The braces end the earlier clock
        // before settle() builds its marker, which has to be accepted.
        testsupport::FixedClock past(stage::MakeLocalTime(2026, 12, 15, 13, 47, 9)); // 16 minutes earlier
        stale = stage::BuildDatagram("4711", "0301234567", "Sprache", "");
    }
    markLog();
    ASSERT_TRUE(clienttest::sendDatagram(stale, Port));
    settle();
    EXPECT_TRUE(shown.empty());
    QStringList silent = logAfterStart();
    EXPECT_FALSE(silent.contains("Token war fehlerhaft."));
    // The alarm line alone proves nothing, because the marker writes one too; only together with
    // the stale call's number would it mean that the call was announced.
    EXPECT_FALSE(silent.contains("! ANRUF ! ANRUF ! ANRUF !") && silent.indexOf("Anruf von 0301234567") >= 0);

    f.debug1->trigger();
    // Marked after the switch, whose own message would otherwise be the first line instead of the
    // token report.
    markLog();
    ASSERT_TRUE(clienttest::sendDatagram(stale, Port));
    settle();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(logAfterStart().first(), "Token war fehlerhaft.");
}

TEST_F(MainWindowTest, TwoCallsGiveTwoPopupsOneAfterTheOther) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1"});
    start();
    bool firstOpen = false;
    whilePopupOpen = [&] {
        // firstOpen is true only while the loop below runs events, so a second popup opened from
        // inside that loop would call this hook again and be caught here.
        EXPECT_FALSE(firstOpen) << "the second popup opened inside the first";
        if (shown.size() == 1) {
            firstOpen = true;
            // The second datagram is already in the socket; it must wait while this popup is open.
            QElapsedTimer open;
            open.start();
            // Runs events for a quarter of a second, giving the receive handler every chance to
            // open the second popup too early.
            while (open.elapsed() < 250)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            EXPECT_EQ(shown.size(), 1u);
            firstOpen = false;
        }
    };
    ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("1", "111", "", "Erster"), Port));
    ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("2", "222", "", "Zweiter"), Port));
    ASSERT_TRUE(waitForPopups(2));
    EXPECT_EQ(shown[0].caller, "111");
    EXPECT_EQ(shown[1].caller, "222");
}

// Calls keep coming while a popup is open: they wait in the receiver's queue and are shown one after the
// other; what does not fit is reported in the log where it was lost.
TEST_F(MainWindowTest, CallsWaitWhileAPopupIsOpenAndAFullQueueIsReported) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1"});
    struct Round {
        int extra; // beyond the first call and the 1,024 that fit
        QString report;
    };
    // The first call occupies the popup and 1,024 wait. With extra = 1 the hook sends 1 to 1025
    // and 1025 is lost; with extra = 3 it sends 1 to 1027 and 1025 to 1027 are lost. The two
    // rounds also cover the singular and the plural of the message.
    const std::vector<Round> rounds = {
        {1, QStringLiteral("! 1 Anrufmeldung verworfen: Warteschlange voll.")},
        {3, QStringLiteral("! 3 Anrufmeldungen verworfen: Warteschlange voll.")}};
    start();
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.extra);
        // The hook sends only when shown.size() is 1, so each round has to begin with an empty
        // list.
        shown.clear();
        whilePopupOpen = [&] {
            if (shown.size() != 1)
                return;
            for (int i = 1; i <= 1024 + round.extra; ++i) {
                ASSERT_TRUE(
                    clienttest::sendDatagram(stage::BuildDatagram("4711", std::to_string(i), "", ""), Port));
                // Pauses every 50 datagrams so the socket's buffer does not overflow: a datagram
                // dropped by the kernel never reaches the queue and would be missing from the
                // report.
                if (i % 50 == 0) {
                    ASSERT_TRUE(clienttest::letTheReaderCatchUp(Port));
                }
            }
            // The popup must stay open until everything has been read. Closing it sooner would
            // free places in the queue, and fewer calls would be lost than expected.
            EXPECT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
            QTest::qWait(100);
        };
        ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("4711", "erster", "", ""), Port));
        ASSERT_TRUE(clienttest::runEventsUntil([&] { return shown.size() >= 1025; }, 30000)) << shown.size();
        // Leaves time for a popup too many, which the exact count below would then show.
        QTest::qWait(100);
        ASSERT_EQ(clienttest::kernelQueue(Port).drops, 0u) << "the kernel dropped datagrams: cannot count";
        ASSERT_EQ(shown.size(), 1025u);
        // Entry 0 is "erster", so entry k carries the number k. The last is 1024: a full queue
        // refuses the newest calls and keeps the oldest in order.
        for (std::size_t k = 1; k < shown.size(); ++k)
            ASSERT_EQ(shown[k].caller, QString::number(k));
        QStringList lines = log();
        // One line for the whole loss, not one for each lost call.
        EXPECT_EQ(lines.count(round.report), 1);
        // Right after the last call that was kept.
        EXPECT_EQ(lines.mid(lines.size() - 3),
                  QStringList({"", "Diese Rufnummer ist unbekannt.", round.report}));
        // The last call takes the lines for caller, type, blank and name, then comes the report;
        // counted from the end, the caller is the fifth.
        EXPECT_EQ(lines.at(lines.size() - 5), "Anruf von 1024");
    }
}

TEST_F(MainWindowTest, HostileDatagramsNeverHurt) {
    folder.writeSettings({"[optionen]", "popup_aktivieren=1", "automatisch_aktivieren=1", "debug=1"});
    start();
    std::string manyBreaks;
    for (int i = 0; i < 3000; ++i)
        manyBreaks += "\\n";
    std::string longName(20000, 'x');
    // Unscrambled bytes and scrambled texts with a wrong token, from an empty datagram to 65,000
    // octets. The NUL case needs its explicit length, since a string made from the bare literal
    // would be empty.
    const std::vector<std::string> rejected = {"",
                                               "garbage",
                                               std::string(65000, '9'),
                                               std::string("\0\0\0;;;", 6),
                                               "<b>;</b>;;;;",
                                               stage::ScrambleText("kein token;x;y;z;w;v"),
                                               stage::ScrambleText(std::string(100, ';'))};
    for (const std::string& bytes : rejected)
        ASSERT_TRUE(clienttest::sendDatagram(bytes, Port));
    settle();
    EXPECT_TRUE(shown.empty());
    // Debug is on so that every rejection leaves a line, the empty datagram included.
    EXPECT_GE(log().count("Token war fehlerhaft."), static_cast<qsizetype>(rejected.size()));

    const std::vector<std::string> accepted = {
        stage::BuildDatagram("1", "<a href='x'>link</a>", "<h1>", std::string("a\0b\x01\x7f", 5)),
        stage::BuildDatagram("2", "", "", manyBreaks),
        stage::BuildDatagram("3", "", "", longName), // well beyond a receive buffer of 8192 octets
        stage::ScrambleText(stage::MakeToken() + ";nur;zwei"),
    };
    for (const std::string& bytes : accepted)
        ASSERT_TRUE(clienttest::sendDatagram(bytes, Port));
    ASSERT_TRUE(waitForPopups(accepted.size())) << shown.size();
    EXPECT_EQ(shown[0].caller, "<a href='x'>link</a>");
    EXPECT_EQ(shown[0].type, "<h1>");
    // Put together from pieces because a QString made from a C string ends at the first NUL.
    EXPECT_EQ(shown[0].memo, QString("\na") + QChar(0) + QString("b\x01\x7f"));
    // The total is 3,000 and not 3,001, although the memo begins with a line break of its own.
    EXPECT_EQ(shown[1].memo, QString(3000, QLatin1Char('\n')));
    EXPECT_EQ(shown[2].memo, "\n" + QString(20000, QLatin1Char('x')));
    // Too few fields: the missing ones are empty and the rest is the name.
    EXPECT_EQ(shown[3].timestamp, "nur");
    EXPECT_EQ(shown[3].msn, "");
    EXPECT_EQ(shown[3].memo, "\nzwei");
    // The log pane still holds only its newest lines.
    EXPECT_LE(form->log->lines().size(), 255);
}

TEST_F(MainWindowTest, OptionsAndAboutOpenWhileTheMainWindowHides) {
    TForm1& f = start();
    f.show();
    f.aktiviert1->trigger();
    f.ber1->trigger();
    // The about window may be opened while the receiver runs, and opening it does not stop the
    // receiver; the options may not.
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.receiverActive());
    f.Optionen1->trigger(); // disabled while active
    EXPECT_EQ(modalWindows, QStringList({"Fueber"}));
    f.aktiviert1->trigger();
    f.Optionen1->trigger();
    EXPECT_EQ(modalWindows, QStringList({"Fueber", "Form2"}));
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.receiverActive());
}

TEST_F(MainWindowTest, PositionIsRestoredWhenShownAndSavedWhenHidden) {
    folder.writeSettings({"[Window->Form1]", "CoordX=210", "CoordY=120"});
    TForm1& f = start();
    f.show();
    // Checked before the move, so it can only come from the settings; hiding the window then
    // writes the new position.
    EXPECT_EQ(f.pos(), QPoint(210, 120));
    f.move(300, 200);
    f.hide();
    EXPECT_EQ(folder.setting("Window->Form1", "CoordX"), "300");
    EXPECT_EQ(folder.setting("Window->Form1", "CoordY"), "200");
}

TEST_F(MainWindowTest, StartsMinimizedAndActiveAndComesBackFromTheTray) {
    folder.writeSettings({"[optionen]", "minimiert_starten=1", "automatisch_aktivieren=1"});
    TForm1& f = start();
    EXPECT_TRUE(f.startsMinimized());
    EXPECT_TRUE(f.InTray());
    EXPECT_TRUE(f.receiverActive());
    // Set by hand so the result does not depend on the desktop the test runs on. It has to precede
    // showAtStart(), which chooses between hiding and minimizing by it.
    f.tray().setTrayAvailableForTests(true);
    f.showAtStart();
    EXPECT_FALSE(f.isVisible());
    f.CoolTrayIcon1Click();
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.isMinimized());
    EXPECT_FALSE(f.tray().iconVisible());
    EXPECT_TRUE(f.receiverActive());
}

TEST_F(MainWindowTest, WithoutTrayAStartMinimizedWindowIsMinimizedNotHidden) {
    folder.writeSettings({"[optionen]", "minimiert_starten=1"});
    TForm1& f = start();
    f.tray().setTrayAvailableForTests(false);
    f.showAtStart();
    // With no tray icon to click, a hidden window could not be brought back, so it stays visible
    // in minimized form.
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.isMinimized());
}

TEST_F(MainWindowTest, TrayClickRestoresOnlyAfterGoingToTheTray) {
    TForm1& f = start();
    f.tray().setTrayAvailableForTests(true);
    f.show();
    f.CoolTrayIcon1Click(); // not in the tray: nothing happens
    EXPECT_FALSE(f.InTray());
    EXPECT_TRUE(f.isVisible());
    f.tray().goToTray();
    EXPECT_TRUE(f.InTray());
    EXPECT_FALSE(f.isVisible());
    f.CoolTrayIcon1Click();
    EXPECT_TRUE(f.isVisible());
}

TEST_F(MainWindowTest, BeendenClosesTheMainWindowAndStopsTheReceiver) {
    folder.writeSettings({"[optionen]", "automatisch_aktivieren=1"});
    TForm1& f = start();
    f.show();
    bool closed = false;
    QObject::connect(&f, &TForm1::closed, [&] { closed = true; });
    f.Beenden1->trigger();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(f.isVisible());
    // Closing has to switch the receiver off itself, because the window object still exists at
    // this point.
    EXPECT_FALSE(f.receiverActive());
}

} // namespace
