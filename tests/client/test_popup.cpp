// The call popup: fields, memo lines, log lines, the countdown tick by tick, "Stop" and what carries over
// from one call to the next.
#include "clienttest.h"

#include "client/uoptionen.h"
#include "client/updown.h"
#include "client/upopup.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

using ringcast::client::LogSink;
using ringcast::client::TForm2;
using ringcast::client::TForm3;

namespace {

// Builds the reading an accepted datagram would give, with no parsing involved. Texts are raw byte
// strings: the tests pass an umlaut as the single byte \xfc and backslash-n as two characters.
stage::DatagramReading call(std::string timestamp, std::string msn, std::string caller, std::string type,
                            std::string name) {
    stage::DatagramReading reading;
    reading.accepted = true;
    reading.timestamp = std::move(timestamp);
    reading.msn = std::move(msn);
    reading.callerNumber = std::move(caller);
    reading.callType = std::move(type);
    reading.name = std::move(name);
    return reading;
}

// The eight log lines that come before the name lines, filled with the values show() passes. Tests
// cut the log at CallHeader.size(), and index 3 is the timestamp line, so a change to the header's
// length or order affects them too.
const QStringList CallHeader = {"",
                                "! ANRUF ! ANRUF ! ANRUF !",
                                "",
                                "Anruf am 2026-12-15 14:03:09",
                                "Anruf auf 4711",
                                "Anruf von 0301234567",
                                "Anruftyp Sprache",
                                ""};

class PopupTest : public ::testing::Test {
protected:
    // With a fresh folder laden() leaves both popup boxes off, so a test that wants a window has
    // to call popupsOn() first.
    PopupTest()
        : options(LogSink{}),
          popup(options, LogSink{[this](const QString& text) { logged.append(text); }, {}}) {
        options.laden();
        // Nothing blocks: each test says what happens while the window is "open".
        popup.setModalRunner([this](QDialog& dialog) {
            // Stands in for the blocking exec(): the dialog is really shown, whileOpen plays the
            // user, and control then returns to ShowMessage. The count tells a test how often a
            // window was opened at all.
            ++shown;
            dialog.show();
            // Calling an empty std::function would throw, so a test may leave the hook unset.
            if (whileOpen)
                whileOpen();
            // Read only after the hook, because a tick or click inside it is what sets the result.
            return dialog.result();
        });
    }

    void popupsOn(bool closeAutomatically, int timeout = 7) {
        options.popups_aktivieren->setChecked(true);
        options.popups_schliessen->setChecked(closeAutomatically);
        options.UpDown1->setPosition(timeout);
        options.speichern(); // what the popup uses is what the options saved
    }
    void show(const std::string& name = "Erika Mustermann") {
        popup.ShowMessage(call("2026-12-15 14:03:09", "4711", "0301234567", "Sprache", name));
    }
    // Splitting an empty text still gives one empty string, so the list has at least one entry.
    QStringList memo() const { return popup.Memo1->toPlainText().split(QLatin1Char('\n')); }

    // Members are built in this order: the folder has to exist before the constructor's laden()
    // looks for settings, and the options before the popup that is given them. Destruction runs in
    // reverse, so the folder goes last.
    clienttest::ProgramFolder folder;
    TForm2 options;
    TForm3 popup;
    QStringList logged;
    int shown = 0;
    std::function<void()> whileOpen;
};

TEST_F(PopupTest, InitialWindow) {
    EXPECT_EQ(popup.objectName(), "Form3");
    EXPECT_EQ(popup.size(), QSize(312, 308));
    EXPECT_EQ(popup.Label1->text(), "Neuer Anruf!");
    EXPECT_TRUE(popup.Label1->font().bold());
    EXPECT_EQ(popup.Label4->text(), "Datum/Uhrzeit:");
    EXPECT_EQ(popup.Label3->text(), "MSN:");
    EXPECT_EQ(popup.Label2->text(), "Rufnummer:");
    EXPECT_EQ(popup.Label5->text(), "Anruftyp:");
    EXPECT_EQ(popup.Button1->text(), "Schließen");
    EXPECT_EQ(popup.Button2->text(), "Stop");
    // isHidden() is used because isVisible() is false for every child as long as the window itself
    // has not been shown.
    EXPECT_FALSE(popup.Button2->isHidden());
    EXPECT_FALSE(popup.Timer1->isActive());
    EXPECT_EQ(popup.Timer1->interval(), 1000);
    EXPECT_FALSE(popup.Memo1->isReadOnly());
    for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6", "Label7", "Label8",
                             "Label9", "Memo1", "Button1", "Button2", "StatusBar1", "Panel1"})
        EXPECT_NE(popup.findChild<QWidget*>(name), nullptr) << name;
}

// Switching popups off suppresses only the window: the log, the labels and the memo are still
// filled from the call.
TEST_F(PopupTest, PopupsOffLogsTheCallAndShowsNothing) {
    show();
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(logged, CallHeader + QStringList{"Erika Mustermann"});
    EXPECT_EQ(popup.Label6->text(), "2026-12-15 14:03:09");
    EXPECT_EQ(popup.Label7->text(), "4711");
    EXPECT_EQ(popup.Label8->text(), "0301234567");
    EXPECT_EQ(popup.Label9->text(), "Sprache");
    EXPECT_EQ(memo(), QStringList({"", "Erika Mustermann"}));
}

TEST_F(PopupTest, NameLinesInMemoAndLog) {
    struct Case {
        std::string name;
        QStringList lines; // after the memo's empty first line
    };
    // In these literals \\n is a backslash and an "n". A separator at the very end adds no further
    // line, so "Max Muster\\n" gives one line, while "a\\n\\nb" gives three with an empty one in
    // the middle. A lone separator gives one empty line, not the text for an unknown number.
    const std::vector<Case> cases = {
        {"", {"Diese Rufnummer ist unbekannt."}},
        {"Max Muster\\nFirma GmbH", {"Max Muster", "Firma GmbH"}},
        {"Max Muster\\n", {"Max Muster"}},
        {"\\nFirma", {"", "Firma"}},
        {"a\\n\\nb", {"a", "", "b"}},
        {"\\n", {""}},
        // Only a backslash followed by "n" breaks a line; a real line feed is just a character.
        {"a\\b\\N", {"a\\b\\N"}},
        {"M\xfcller; \"Chef\" = ja", {QStringLiteral("Müller; \"Chef\" = ja")}},
    };
    for (const Case& c : cases) {
        // The log only grows, so it is emptied for each case. The memo is not, so the comparison
        // also shows that a call replaces the lines of the call before.
        logged.clear();
        show(c.name);
        EXPECT_EQ(memo(), QStringList{""} + c.lines) << c.name;
        EXPECT_EQ(logged.mid(CallHeader.size()), c.lines) << c.name;
        EXPECT_EQ(logged.mid(0, CallHeader.size()), CallHeader) << c.name;
    }
}

TEST_F(PopupTest, FieldsAreShownExactlyAndNeverAsMarkup) {
    popup.ShowMessage(call("", "<b>4711</b>", "<a href=\"file:///etc/passwd\">x</a>", "<img src=x>",
                           "<script>alert(1)</script>\\n<i>zwei</i>"));
    EXPECT_EQ(popup.Label6->text(), "");
    EXPECT_EQ(popup.Label7->text(), "<b>4711</b>");
    EXPECT_EQ(popup.Label8->text(), "<a href=\"file:///etc/passwd\">x</a>");
    EXPECT_EQ(popup.Label9->text(), "<img src=x>");
    for (QLabel* label : {popup.Label6, popup.Label7, popup.Label8, popup.Label9}) {
        // QLabel's default format guesses from the text and would render these values as rich
        // text, so the plain format has to be set explicitly.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
    }
    EXPECT_EQ(memo(), QStringList({"", "<script>alert(1)</script>", "<i>zwei</i>"}));
    // An empty timestamp keeps its line, and the blank after "am" stays.
    EXPECT_EQ(logged.at(3), "Anruf am ");
}

TEST_F(PopupTest, CountdownClosesAfterTimeoutTicks) {
    popupsOn(true, 7);
    QStringList captions;
    whileOpen = [&] {
        EXPECT_TRUE(popup.isVisible());
        EXPECT_TRUE(popup.Timer1->isActive());
        EXPECT_FALSE(popup.Button2->isHidden());
        captions.append(popup.Button1->text());
        // Ticks are called directly, so no real second passes. Timeout 7 gives eight captions:
        // "(7)" before the first tick, "(6)" to "(1)" after ticks one to six, and the bare word
        // after the seventh, which closes the window.
        for (int tick = 1; tick <= 7 && popup.isVisible(); ++tick) {
            popup.Timer1Timer();
            captions.append(popup.Button1->text());
        }
    };
    show();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(captions, QStringList({"Schliessen (7)", "Schliessen (6)", "Schliessen (5)", "Schliessen (4)",
                                     "Schliessen (3)", "Schliessen (2)", "Schliessen (1)", "Schliessen"}));
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(popup.result(), QDialog::Accepted);
    EXPECT_FALSE(popup.Timer1->isActive());
    EXPECT_EQ(popup.counter(), 0);
}

// The smallest timeout the options allow: the counter goes from 0 to 1, has reached the timeout,
// and "(0)" is never shown.
TEST_F(PopupTest, TimeoutOfOneClosesAfterOneTick) {
    popupsOn(true, 1);
    whileOpen = [&] {
        EXPECT_EQ(popup.Button1->text(), "Schliessen (1)");
        popup.Timer1Timer();
        EXPECT_FALSE(popup.isVisible());
    };
    show();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(popup.Button1->text(), "Schliessen");
}

TEST_F(PopupTest, TimeoutIsReadAtEveryTick) {
    popupsOn(true, 7);
    whileOpen = [&] {
        popup.Timer1Timer(); // 6 left
        // Had the timeout been fixed when the window opened, five more ticks would remain after
        // the next one. The change counts only once speichern() has run.
        options.UpDown1->setPosition(2);
        options.speichern();
        popup.Timer1Timer(); // counter 2 reaches the new timeout
        EXPECT_FALSE(popup.isVisible());
    };
    show();
}

TEST_F(PopupTest, StopKeepsTheWindowOpenAndCarriesOver) {
    popupsOn(true, 7);
    whileOpen = [&] {
        popup.Timer1Timer();
        // Stopping ends the timer but not the call: the caption returns to the spelling with "ß",
        // which closing by Button1 then replaces with "Schliessen".
        popup.Button2->click();
        EXPECT_FALSE(popup.Timer1->isActive());
        EXPECT_EQ(popup.Button1->text(), "Schließen");
        EXPECT_TRUE(popup.Button2->isHidden());
        EXPECT_TRUE(popup.isVisible());
        popup.Button1->click();
    };
    show();
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(popup.Button1->text(), "Schliessen");

    // Without a countdown the captions and the hidden "Stop" of the last call stay.
    options.popups_schliessen->setChecked(false);
    options.speichern();
    whileOpen = [&] {
        EXPECT_EQ(popup.Button1->text(), "Schliessen");
        EXPECT_TRUE(popup.Button2->isHidden());
        EXPECT_FALSE(popup.Timer1->isActive());
        popup.Button2Click(); // as after "Stop" in the call before
        popup.Button1Click();
    };
    show();
    EXPECT_EQ(shown, 2);

    // A countdown brings "Stop" back.
    options.popups_schliessen->setChecked(true);
    options.speichern();
    whileOpen = [&] {
        EXPECT_FALSE(popup.Button2->isHidden());
        // The count starts again at the full timeout, although the first call was stopped after
        // one tick.
        EXPECT_EQ(popup.Button1->text(), "Schliessen (7)");
        popup.Button1Click();
    };
    show();
    EXPECT_EQ(shown, 3);
}

// The two ways a user closes the window besides its buttons, each as the platform delivers it.
const std::vector<std::pair<const char*, std::function<void(QDialog&)>>> UserCloses = {
    {"Esc", [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
    {"close box",
     [](QDialog& dialog) {
         // The platform window sends the same close event that a click on the close box gives.
         ASSERT_NE(dialog.windowHandle(), nullptr);
         // A platform window exists only once the dialog has been shown, so this entry has to be
         // run from whileOpen. A failed ASSERT in here leaves just this lambda, not the test.
         dialog.windowHandle()->close();
     }},
};

TEST_F(PopupTest, ClosingTheWindowEndsTheCountdownLikeSchliessen) {
    for (const auto& [way, closeWindow] : UserCloses) {
        SCOPED_TRACE(way);
        // Needed in each round, because the second half of the round before switched the automatic
        // closing off.
        popupsOn(true, 5);
        // The init-capture gives the structured binding a name of its own, since C++17 does not
        // let a lambda capture the binding directly.
        whileOpen = [&, &closeWindow = closeWindow] {
            popup.Timer1Timer();
            EXPECT_EQ(popup.Button1->text(), "Schliessen (4)");
            closeWindow(popup);
            EXPECT_FALSE(popup.isVisible());
        };
        show();
        EXPECT_FALSE(popup.Timer1->isActive());
        EXPECT_EQ(popup.counter(), 0);
        EXPECT_EQ(popup.Button1->text(), "Schliessen");

        // The next call without a countdown shows what "Schliessen" leaves behind, and nothing counts.
        options.popups_schliessen->setChecked(false);
        options.speichern();
        whileOpen = [&, &closeWindow = closeWindow] {
            EXPECT_EQ(popup.Button1->text(), "Schliessen");
            // Nobody pressed "Stop" in the countdown before, so the button is still there, unlike
            // after Button2.
            EXPECT_FALSE(popup.Button2->isHidden());
            EXPECT_FALSE(popup.Timer1->isActive());
            closeWindow(popup);
            EXPECT_FALSE(popup.isVisible());
        };
        show();
        EXPECT_EQ(popup.Button1->text(), "Schliessen");
    }
    // Two ways of closing, each with one call with a countdown and one without.
    EXPECT_EQ(shown, 4);
}

// Esc and the close box reset the captions only while a countdown is running. After "Stop" they
// leave "Schließen" and the hidden button for the next call, whereas Button1 would change the
// caption.
TEST_F(PopupTest, ClosingTheWindowAfterStopKeepsWhatStopLeft) {
    for (const auto& [way, closeWindow] : UserCloses) {
        SCOPED_TRACE(way);
        popupsOn(true, 5);
        whileOpen = [&, &closeWindow = closeWindow] {
            popup.Button2->click();
            closeWindow(popup);
            EXPECT_FALSE(popup.isVisible());
        };
        show();
        options.popups_schliessen->setChecked(false);
        options.speichern();
        whileOpen = [&] {
            EXPECT_EQ(popup.Button1->text(), "Schließen");
            EXPECT_TRUE(popup.Button2->isHidden());
            popup.Button1Click();
        };
        show();
    }
    EXPECT_EQ(shown, 4);
}

TEST_F(PopupTest, RealModalLoopEndsWithTheCountdown) {
    popupsOn(true, 3);
    // Replaces the fixture's runner, so shown and whileOpen play no part in this test.
    popup.setModalRunner([](QDialog& dialog) { return dialog.exec(); });
    // The real timer, made fast, so the real modal loop runs the whole countdown.
    popup.Timer1->setInterval(5);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Without this a countdown that never ends would hang the test run in exec(). Three ticks of 5
    // ms are far below the 10 seconds, and reject() gives a result that the check for Accepted
    // catches.
    QObject::connect(&watchdog, &QTimer::timeout, &popup, [this] { popup.reject(); });
    watchdog.start(10000);
    show();
    // A single-shot timer is inactive once it has fired, so an active one means the countdown
    // closed the window.
    EXPECT_TRUE(watchdog.isActive()) << "the countdown did not close the popup";
    EXPECT_EQ(popup.result(), QDialog::Accepted);
    EXPECT_EQ(popup.Button1->text(), "Schliessen");
}

TEST_F(PopupTest, PositionIsRestoredAndSaved) {
    // Written after the popup was built, so the position must be read when the window is shown.
    // popupsOn() then saves the options to the same folder, which must leave this section intact.
    // The negative coordinate is taken as it is.
    folder.writeSettings({"[Window->Form3]", "CoordX=-8", "CoordY=0"});
    popupsOn(false);
    whileOpen = [&] {
        EXPECT_EQ(popup.x(), -8);
        popup.move(123, 45);
        popup.Button1Click();
    };
    show();
    EXPECT_EQ(folder.setting("Window->Form3", "CoordX"), "123");
    EXPECT_EQ(folder.setting("Window->Form3", "CoordY"), "45");
}

} // namespace
