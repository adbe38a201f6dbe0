// The server's windows driven like a user would: start-up, options, phone book editor, import and
// export, the log menu, and the test notification with the datagram received in a private network.
#include "server/UEinstellungen.h"
#include "serverfixture.h"
#include "stage/datagram.h"
#include "stage/files.h"
#include "stage/version.h"
#include "support/datagramreceiver.h"
#include "ui/codepage.h"
#include "ui/fueber.h"
#include "ui/tray.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <arpa/inet.h>
#include <chrono>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

using namespace servertest;
using ringcast::server::TForm2;
using ringcast::server::TForm3;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

// A listener on 0.0.0.0:2727 inside the test's private network.
using Receiver = testsupport::DatagramReceiver;

// The log's first eight lines, empty ones included. Tests cut them off with mid(0, 8) and compare
// them with this list, so a line added here means changing that number too.
const QStringList Banner = {QString(),
                            QStringLiteral("  Ringcast Server V" RINGCAST_VERSION),
                            QStringLiteral("  Freie Software des Ringcast-Projekts."),
                            QStringLiteral("  Übertragen von ISDN-Informationen an andere Rechner."),
                            QStringLiteral("  https://ringcast.example.org/"),
                            QString(),
                            QStringLiteral("  Willkommen."),
                            QString()};

// ---- start-up ----

TEST_F(ServerTest, FirstStartShowsTheBannerAndNothingElse) {
    auto form = makeForm();
    // Compares the whole log and not just the part after the banner, so one extra line at start-up
    // fails the test.
    EXPECT_EQ(texts(*form), Banner);
    EXPECT_EQ(form->IdUDPClient1().Host, "127.0.0.1");
    EXPECT_EQ(form->IdUDPClient1().Port, 2727);
    EXPECT_FALSE(form->debugOn());
    EXPECT_FALSE(form->InTray);
    EXPECT_FALSE(form->action(QStringLiteral("aktiviert"))->isChecked());

    struct Window {
        QWidget* widget;
        QSize size;
    };
    // Equal minimum and maximum sizes mean the user cannot resize the window. That goes with the
    // missing maximize button checked below.
    for (const Window& w : {Window{form.get(), {460, 360}}, Window{&form->Form2(), {340, 400}},
                            Window{&form->Form3(), {440, 300}}, Window{&form->Fueber(), {700, 330}}}) {
        EXPECT_EQ(w.widget->windowTitle(), QStringLiteral(" Ringcast Server V" RINGCAST_VERSION));
        EXPECT_EQ(w.widget->minimumSize(), w.size);
        EXPECT_EQ(w.widget->maximumSize(), w.size);
        EXPECT_TRUE(w.widget->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(w.widget->windowFlags() & Qt::WindowMaximizeButtonHint);
    }
    // value(6) yields an empty string if the text has fewer than seven lines, so a shorter text
    // fails the comparison instead of reading past the end.
    EXPECT_EQ(form->Fueber().textLines().value(6), QStringLiteral("Ringcast Server V" RINGCAST_VERSION));
}

// A settings file in the way (here a folder) is reported once, below the banner, and every setting takes
// its default: the options show the defaults and the rest of the start-up runs.
TEST_F(ServerTest, UnreadableSettingsFileGivesTheDefaultsAndOneReport) {
    // A folder at this path exists but cannot be read as a file. The read fails with the system's
    // "Is a directory", which ends up in the report below.
    std::filesystem::create_directory(settings());
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    const QString report = QStringLiteral("Die Datei \"") + QString::fromStdString(settings()) +
                           QStringLiteral("\" konnte nicht gelesen werden: Is a directory");
    EXPECT_EQ(texts(*form).mid(0, 8), Banner);
    // One and the same report is expected twice: in the log with "! " in front, in the message box
    // without it. Comparing whole lists also proves that it appears once in each place.
    EXPECT_EQ(afterBanner(*form), QStringList{QStringLiteral("! ") + report});
    EXPECT_EQ(boxes, QStringList{report});
    EXPECT_FALSE(form->InTray);
    EXPECT_FALSE(form->debugOn());
    EXPECT_EQ(form->IdUDPClient1().Host, "127.0.0.1");
    EXPECT_EQ(form->IdUDPClient1().Port, 2727);
    EXPECT_EQ(form->Form2().hostUndPort(), QStringLiteral("0.0.0.0:2727"));
    EXPECT_TRUE(form->Form2().reportsAllMsns());
    // The phone book still loads although the settings could not be read. The entry 49/30/555 is
    // found by its national form, 0 + 30 + 555.
    EXPECT_EQ(form->anrufer_suchen("030555"), "Berlin");
    // The start-up must not replace the folder with a settings file of its own.
    EXPECT_TRUE(std::filesystem::is_directory(settings()));
}

TEST_F(ServerTest, DebugStartUpWithoutFilesLogsItsStepsInOrder) {
    set("debug", "1");
    auto form = makeForm();
    EXPECT_EQ(texts(*form).mid(0, 8), Banner);
    // The order matters here: debug state, endpoint, phone book, MSN list, options. A missing
    // phone book and a missing MSN list are ordinary log lines without "! ", not errors.
    EXPECT_EQ(afterBanner(*form),
              (QStringList{QStringLiteral("Debug ist eingeschaltet."),
                           QStringLiteral("Bindung: 127.0.0.1:2727 UDP"),
                           QStringLiteral("Kein Telefonbuch gefunden."),
                           QStringLiteral("Keine Ziel-MSNs definiert; ich regiere bei allen MSNs."),
                           QStringLiteral("Die Optionen wurden geladen.")}));
    // Loading must not write the debug switch back with another value.
    EXPECT_EQ(get("debug"), "1");
}

TEST_F(ServerTest, DebugStartUpWithFilesAndStoredEndpoint) {
    set("debug", "1");
    set("host", "192.168.0.10");
    set("port", "3000");
    // Settings and files have to be in place before makeForm(), because the start-up reads them.
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    WriteWholeFile(msn(), "12345\r\n");
    auto form = makeForm();
    // The same five steps as without files, now with the stored endpoint and the success texts for
    // phone book and MSN list.
    EXPECT_EQ(afterBanner(*form), (QStringList{QStringLiteral("Debug ist eingeschaltet."),
                                               QStringLiteral("Bindung: 192.168.0.10:3000 UDP"),
                                               QStringLiteral("Das Telefonbuch wurde geladen."),
                                               QStringLiteral("MSNs wurden geladen."),
                                               QStringLiteral("Die Optionen wurden geladen.")}));
    // The index joins country code, area code and number: 49 + 30 + 555 gives "4930555=Berlin".
    // With CR LF that is 16 characters; whatever follows in the index is not compared here.
    EXPECT_EQ(ReadWholeFile(lst()).substr(0, 16), "4930555=Berlin\r\n");
}

TEST_F(ServerTest, DebugMenuSwitchesAndStores) {
    auto form = makeForm();
    // Debug is off at first, so the first trigger turns it on and the second turns it off again.
    form->action(QStringLiteral("Debug1"))->trigger();
    form->action(QStringLiteral("Debug1"))->trigger();
    EXPECT_EQ(afterBanner(*form), (QStringList{QStringLiteral("Debug ist eingeschaltet."),
                                               QStringLiteral("Debug ist nun abgeschaltet.")}));
    // Switching off stores "0"; the key is not simply dropped from the file.
    EXPECT_EQ(get("debug"), "0");
}

TEST_F(ServerTest, StartMinimizedWithoutATrayStaysReachable) {
    set("minimiert_starten", "1");
    auto form = makeForm();
    // InTray is already set once the form is built, before showAtStart() acts on it.
    EXPECT_TRUE(form->InTray);
    form->showAtStart();
    QCoreApplication::processEvents();
    // The offscreen desktop has no tray: the window is minimized, never hidden.
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    // Without a tray there is no icon to click, so the handler is called directly. It must restore
    // a minimized window as well as a hidden one.
    form->CoolTrayIcon1Click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
}

TEST_F(ServerTest, StartMinimizedWithATrayClickBringsTheWindowBack) {
    set("minimiert_starten", "1");
    auto form = makeForm();
    // This has to come before showAtStart(), which hides the window if there is a tray and
    // minimizes it if there is none.
    form->CoolTrayIcon1().setTrayAvailableForTests(true);
    form->showAtStart();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->CoolTrayIcon1().iconVisible());
    // Emitting the signal, rather than calling CoolTrayIcon1Click(), also checks that the icon is
    // connected to the main window.
    emit form->CoolTrayIcon1().clicked();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->CoolTrayIcon1().iconVisible());
}

TEST_F(ServerTest, MainWindowSavesItsPlacementWhenHidden) {
    auto form = makeForm();
    form->show();
    form->move(140, 120);
    // Hiding the window is what writes the placement, so the move has to come before it.
    form->hide();
    // Read from the settings file itself, so the values are known to be on disk and not just in
    // the form.
    EXPECT_EQ(stage::ReadSetting(settings(), "Window->Form1", "CoordX"), "140");
    EXPECT_EQ(stage::ReadSetting(settings(), "Window->Form1", "CoordY"), "120");
}

// ---- options ----

TEST_F(ServerTest, OptionsOfAFirstStart) {
    auto form = makeForm();
    TForm2& options = form->Form2();
    // RadioButton1 stands for reporting all MSNs, which is why the group with the list is disabled
    // and any number, here 999, passes msn_melden().
    EXPECT_TRUE(child<QRadioButton>(options, "RadioButton1")->isChecked());
    EXPECT_FALSE(child<QGroupBox>(options, "GroupBox1")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(options, "host_und_port")->text(), QStringLiteral("0.0.0.0:2727"));
    EXPECT_FALSE(child<QCheckBox>(options, "minimiert_starten")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(options, "automatisch_aktivieren")->isChecked());
    EXPECT_TRUE(form->msn_melden("999"));
}

TEST_F(ServerTest, OptionsRoundTripThroughOk) {
    auto form = makeForm();
    // The second callback opens the window and stays inside it until it closes. The first one
    // works in the open window and has to close it, or the test would not go on.
    whileModal(
        [&] {
            TForm2& o = form->Form2();
            // The group is disabled until this button is chosen, and Qt ignores clicks on disabled
            // widgets. So the choice comes before the work on the list.
            QTest::mouseClick(child<QRadioButton>(o, "RadioButton2"), Qt::LeftButton);
            EXPECT_TRUE(child<QGroupBox>(o, "GroupBox1")->isEnabled());
            child<QLineEdit>(o, "MSN")->setText(QStringLiteral("12345"));
            QTest::mouseClick(child<QPushButton>(o, "AddButton"), Qt::LeftButton);
            child<QLineEdit>(o, "MSN")->setText(QStringLiteral("678"));
            QTest::mouseClick(child<QPushButton>(o, "AddButton"), Qt::LeftButton);
            child<QCheckBox>(o, "minimiert_starten")->setChecked(true);
            child<QCheckBox>(o, "automatisch_aktivieren")->setChecked(true);
            child<QLineEdit>(o, "host_und_port")->setText(QStringLiteral("192.168.1.5:3000"));
            QTest::mouseClick(child<QPushButton>(o, "OkButton"), Qt::LeftButton);
        },
        [&] { form->action(QStringLiteral("Optionen1"))->trigger(); });
    EXPECT_TRUE(form->isVisible());
    // Entries are written in the order they were added, one per line with CR LF.
    EXPECT_EQ(ReadWholeFile(msn()), "12345\r\n678\r\n");
    EXPECT_EQ(get("nur_bestimmte_msns"), "1");
    EXPECT_EQ(get("minimiert_starten"), "1");
    EXPECT_EQ(get("automatisch_aktivieren"), "1");
    EXPECT_EQ(get("host"), "192.168.1.5");
    EXPECT_EQ(get("port"), "3000");
    EXPECT_TRUE(form->msn_melden("12345"));
    // "1234" is the beginning of the listed "12345". It must not match, since MSNs are compared
    // whole.
    EXPECT_FALSE(form->msn_melden("1234"));

    // A new program reads back the same state.
    auto again = makeForm();
    // This second form has had no input of its own, so what it shows can only come from the files
    // that Ok wrote.
    TForm2& o = again->Form2();
    EXPECT_TRUE(child<QRadioButton>(o, "RadioButton2")->isChecked());
    EXPECT_TRUE(child<QGroupBox>(o, "GroupBox1")->isEnabled());
    EXPECT_EQ(child<QListWidget>(o, "msns")->count(), 2);
    EXPECT_TRUE(child<QCheckBox>(o, "minimiert_starten")->isChecked());
    EXPECT_EQ(o.hostUndPort(), QStringLiteral("192.168.1.5:3000"));
}

TEST_F(ServerTest, OkWithAnEmptyListDeletesTheMsnFile) {
    WriteWholeFile(msn(), "12345\r\n");
    set("nur_bestimmte_msns", "1");
    auto form = makeForm();
    whileModal(
        [&] {
            TForm2& o = form->Form2();
            auto* list = child<QListWidget>(o, "msns");
            // A row must be selected first; without one, Delete just asks the user to choose.
            list->setCurrentRow(0);
            QTest::mouseClick(child<QPushButton>(o, "DeleteButton"), Qt::LeftButton);
            EXPECT_EQ(o.statusText(), QStringLiteral("Eintrag wurde entfernt."));
            QTest::mouseClick(child<QPushButton>(o, "OkButton"), Qt::LeftButton);
        },
        [&] { form->Optionen1Click(); });
    // Ok with nothing left in the list removes the file rather than writing an empty one, and the
    // setting goes from "1" back to "0". The window shows the same state: all MSNs are reported
    // and the group is disabled.
    EXPECT_FALSE(std::filesystem::exists(msn()));
    EXPECT_EQ(get("nur_bestimmte_msns"), "0");
    EXPECT_TRUE(child<QRadioButton>(form->Form2(), "RadioButton1")->isChecked());
    EXPECT_FALSE(child<QGroupBox>(form->Form2(), "GroupBox1")->isEnabled());
}

TEST_F(ServerTest, ListKeptWhileAllMsnsAreReported) {
    WriteWholeFile(msn(), "12345\r\n");
    set("nur_bestimmte_msns", "0");
    auto form = makeForm();
    EXPECT_TRUE(child<QRadioButton>(form->Form2(), "RadioButton1")->isChecked());
    // The list is loaded and shown even though it does not filter at the moment. The user can
    // switch back to it without typing the numbers again.
    EXPECT_EQ(child<QListWidget>(form->Form2(), "msns")->count(), 1);
    EXPECT_TRUE(form->msn_melden("777"));
    // The list file deleted by hand while only listed MSNs were reported: all are reported again.
    set("nur_bestimmte_msns", "1");
    std::filesystem::remove(msn());
    // laden() reads settings and list again in the running program. The setting asks for listed
    // MSNs but there is no list file, and 777 is reported all the same.
    form->Form2().laden();
    EXPECT_TRUE(form->msn_melden("777"));
}

TEST_F(ServerTest, HostAndPortWithoutColon) {
    auto form = makeForm();
    child<QLineEdit>(form->Form2(), "host_und_port")->setText(QStringLiteral("3000"));
    form->Form2().speichern();
    EXPECT_EQ(get("host"), "");
    EXPECT_EQ(get("port"), "3000");
    form->Form2().laden();
    EXPECT_EQ(form->Form2().hostUndPort(), QStringLiteral("0.0.0.0:3000"));
}

TEST_F(ServerTest, AbbrechenThrowsChangesAway) {
    auto form = makeForm();
    // The exact content is kept for comparison: cancelling must leave the file as it was, byte for
    // byte.
    std::string before = ReadWholeFile(settings());
    whileModal(
        [&] {
            TForm2& o = form->Form2();
            QTest::mouseClick(child<QRadioButton>(o, "RadioButton2"), Qt::LeftButton);
            child<QLineEdit>(o, "MSN")->setText(QStringLiteral("12345"));
            QTest::mouseClick(child<QPushButton>(o, "AddButton"), Qt::LeftButton);
            child<QLineEdit>(o, "host_und_port")->setText(QStringLiteral("1.2.3.4:5"));
            QTest::mouseClick(child<QPushButton>(o, "AbbrechenButton"), Qt::LeftButton);
        },
        [&] { form->Optionen1Click(); });
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(ReadWholeFile(settings()), before);
    EXPECT_FALSE(std::filesystem::exists(msn()));
    // The widgets are back at the stored state too. Otherwise the entries thrown away would show
    // up again at the next opening, and the next Ok would save them.
    EXPECT_TRUE(child<QRadioButton>(form->Form2(), "RadioButton1")->isChecked());
    EXPECT_EQ(child<QListWidget>(form->Form2(), "msns")->count(), 0);
    EXPECT_EQ(form->Form2().hostUndPort(), QStringLiteral("0.0.0.0:2727"));
}

// A leftover folder in the place of the temporary file makes every settings write fail. Each user action
// that writes settings says so exactly once, and the options window stays open with the user's entries.
TEST_F(ServerTest, SettingsThatCannotBeSavedAreReportedOncePerAction) {
    set("port", "3000");
    // The form is built before the temporary name is blocked, so the start-up itself runs
    // undisturbed.
    auto form = makeForm();
    const std::string before = ReadWholeFile(settings());
    std::filesystem::create_directory(settings() + "-");
    // The file inside keeps the folder from being removed or replaced: the system refuses both for
    // a folder that is not empty.
    WriteWholeFile(settings() + "-/fremd", "");
    const QString report =
        QStringLiteral("Die Datei \"") + QString::fromStdString(settings()) +
        QStringLiteral("\" konnte nicht gespeichert werden: der Platz für die Zwischenkopie "
                       "ist von einer fremden Datei belegt");

    struct Action {
        const char* what;
        std::function<void()> run;
    };
    // The three places where a user action writes settings. Hiding the window stores two
    // coordinates and Ok stores several values, yet each action may give just one report.
    const std::vector<Action> actions = {
        {"debug switch", [&] { form->action(QStringLiteral("Debug1"))->trigger(); }},
        {"window placement",
         [&] {
             form->show();
             form->hide();
         }},
        {"options Ok", [&] {
             whileModal(
                 [&] {
                     TForm2& o = form->Form2();
                     child<QCheckBox>(o, "automatisch_aktivieren")->setChecked(true);
                     child<QLineEdit>(o, "host_und_port")->setText(QStringLiteral("10.0.0.1:4000"));
                     QTest::mouseClick(child<QPushButton>(o, "OkButton"), Qt::LeftButton);
                     // A failed save must not close the window, and the typed endpoint must still
                     // be there. Since the window stays open, Abbrechen is needed to leave exec().
                     EXPECT_TRUE(o.isVisible()) << "closed as if saved";
                     EXPECT_EQ(o.hostUndPort(), QStringLiteral("10.0.0.1:4000"));
                     QTest::mouseClick(child<QPushButton>(o, "AbbrechenButton"), Qt::LeftButton);
                 },
                 [&] { form->Form2().exec(); });
         }}};
    for (const Action& a : actions) {
        // Boxes are cleared and the log length noted before each action, so that the count covers
        // that action alone.
        boxes.clear();
        const int logged = static_cast<int>(form->log().lines().size());
        a.run();
        EXPECT_EQ(boxes, QStringList{report}) << a.what;
        // The filter keeps the lines with "! ", because the debug switch also logs an ordinary
        // line of its own.
        EXPECT_EQ(texts(*form).mid(logged).filter(QStringLiteral("! ")),
                  QStringList{QStringLiteral("! ") + report})
            << a.what;
    }
    // Three failed writes later the old settings are still complete, so a failure does not damage
    // the existing file.
    EXPECT_EQ(ReadWholeFile(settings()), before);
}

TEST_F(ServerTest, MsnAddAndDeleteMessagesAndBeeps) {
    auto form = makeForm();
    TForm2& o = form->Form2();
    QTest::mouseClick(child<QRadioButton>(o, "RadioButton2"), Qt::LeftButton);
    auto* field = child<QLineEdit>(o, "MSN");
    auto* add = child<QPushButton>(o, "AddButton");
    struct Step {
        const char* typed;
        const char* status;
        // The running total after this step, not the beeps of the step itself. The counter is not
        // reset in the loop, so the beep for the duplicate still counts in the two rows after it.
        int beeps;
    };
    // The rows mark the limits: 0 and 9999999 are refused, 9999998 is accepted. A malformed number
    // gives a message without a beep, a duplicate gives both. "012345" is accepted next to "12345"
    // because the texts are compared, not the values.
    for (const Step& s :
         {Step{"0", "Fehlerhafte Eingabe der MSN.", 0}, Step{"9999999", "Fehlerhafte Eingabe der MSN.", 0},
          Step{"12a", "Fehlerhafte Eingabe der MSN.", 0}, Step{"12345", "MSN hinzugefuegt.", 0},
          Step{"12345", "MSN schon vorhanden.", 1}, Step{"012345", "MSN hinzugefuegt.", 1},
          Step{"9999998", "MSN hinzugefuegt.", 1}}) {
        field->setText(QString::fromLatin1(s.typed));
        QTest::mouseClick(add, Qt::LeftButton);
        EXPECT_EQ(o.statusText(), QString::fromUtf8(s.status)) << s.typed;
        EXPECT_EQ(beeps, s.beeps) << s.typed;
        EXPECT_EQ(field->text(), QString::fromLatin1(s.typed)); // the field is not cleared
    }
    auto* list = child<QListWidget>(o, "msns");
    EXPECT_EQ(list->count(), 3);
    // "012345" is its own row; a call on "12345" matches only the row "12345".
    list->clearSelection();
    QTest::mouseClick(child<QPushButton>(o, "DeleteButton"), Qt::LeftButton);
    EXPECT_EQ(o.statusText(), QStringLiteral("Bitte erst eine MSN auswählen."));
    // One beep from the duplicate above and one from Delete without a selection.
    EXPECT_EQ(beeps, 2);
    // Row 0 is "12345", the first number accepted. After the deletion "012345" must still be
    // listed.
    list->setCurrentRow(0);
    QTest::mouseClick(child<QPushButton>(o, "DeleteButton"), Qt::LeftButton);
    EXPECT_EQ(o.statusText(), QStringLiteral("Eintrag wurde entfernt."));
    EXPECT_EQ(list->count(), 2);
    EXPECT_FALSE(o.listsMsn(QStringLiteral("12345")));
    EXPECT_TRUE(o.listsMsn(QStringLiteral("012345")));
    // Saved, the calls follow the list.
    o.OkClick();
    o.laden(); // as the main window does when the options close
    EXPECT_FALSE(form->msn_melden("12345"));
    EXPECT_TRUE(form->msn_melden("012345"));
}

// After a deletion nothing is selected, as in a list box: a second Delete removes nothing else. The MSN
// list then asks for a choice with a beep; the phone book editor does nothing.
TEST_F(ServerTest, DeleteTwiceRemovesOneEntry) {
    WriteWholeFile(msn(), "111\r\n222\r\n333\r\n");
    WriteWholeFile(tel(), "\"49\",\"30\",\"111\",\"Eins\"\r\n\"49\",\"30\",\"222\",\"Zwei\"\r\n"
                          "\"49\",\"30\",\"333\",\"Drei\"\r\n");
    set("nur_bestimmte_msns", "1");
    auto form = makeForm();
    TForm2& o = form->Form2();
    TForm3& e = form->Form3();
    // One row per window with a list: where to click, how to read the status, and what a second
    // Delete should say and how often it should beep. This lets one loop cover both windows in
    // spite of their different answers.
    struct Window {
        QDialog* dialog;
        const char* list;
        std::function<QString()> status;
        QString secondStatus;
        int secondBeeps;
    };
    for (const Window& w : {Window{&o, "msns", [&] { return o.statusText(); },
                                   QStringLiteral("Bitte erst eine MSN auswählen."), 1},
                            Window{&e, "rufnummern", [&] { return e.statusText(); }, QString(), 0}}) {
        const std::string name = w.dialog->objectName().toStdString();
        // Reset for each window, since the MSN list adds a beep that must not count against the
        // phone book editor.
        beeps = 0;
        // The window has to be visible, because the click below needs the position of a laid-out
        // row.
        w.dialog->show();
        // The common base class of both list widgets, so the loop can treat them alike.
        auto* list = child<QAbstractItemView>(*w.dialog, w.list);
        auto* remove = child<QPushButton>(*w.dialog, "DeleteButton");
        // A real click on the middle one of three rows. With a neighbour on both sides, a
        // selection that slips to the next or the previous row would show up as a second loss.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(1, 0)).center());
        QTest::mouseClick(remove, Qt::LeftButton);
        // If the selection moved on to a neighbour, the second click on Delete would remove that
        // entry without the user having chosen it.
        EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty()) << name;
        QTest::mouseClick(remove, Qt::LeftButton);
        EXPECT_EQ(w.status(), w.secondStatus) << name;
        EXPECT_EQ(beeps, w.secondBeeps) << name;
        QStringList rows;
        for (int i = 0; i < list->model()->rowCount(); ++i)
            rows.append(list->model()->index(i, 0).data().toString());
        // Exactly one entry is gone, and it is the one in the middle: 111 and 333 remain, in their
        // old order.
        EXPECT_EQ(rows.size(), 2) << name;
        EXPECT_TRUE(rows.value(0).contains(QLatin1String("111"))) << name;
        EXPECT_TRUE(rows.value(1).contains(QLatin1String("333"))) << name;
        w.dialog->hide();
    }
}

// ---- phone book editor ----

// A line edit keeps a pasted line break; in a field that becomes part of one line of a file it would split
// the entry in two. Every control character becomes a blank, however it reaches the field, in every field
// that takes input in any of the windows (the new key's field is read-only, and shown only for a moment).
TEST_F(ServerTest, PastedLineBreaksBecomeBlanksInEverySingleLineField) {
    auto form = makeForm();
    QStringList names;
    // The casts give the list a single element type; the three windows have different classes.
    for (QWidget* window : {static_cast<QWidget*>(&form->Form2()), static_cast<QWidget*>(&form->Form3()),
                            static_cast<QWidget*>(&form->Einstellungen())}) {
        for (QLineEdit* field : window->findChildren<QLineEdit*>()) {
            if (field->isReadOnly())
                continue;
            const std::string name = field->objectName().toStdString();
            names.append(field->objectName());
            // Text reaches a field in three ways, tried in turn: setText(), insert() and the
            // clipboard. Each has to replace control characters.
            field->setText(QStringLiteral("Zeile1\nZeile2"));
            EXPECT_EQ(field->text(), QStringLiteral("Zeile1 Zeile2")) << name;
            field->clear();
            field->insert(QStringLiteral("a\r\nb\tc\x01"));
            // Characters are replaced one by one and not merged: CR LF becomes two blanks, the tab
            // one, and the final \x01 a blank at the end.
            EXPECT_EQ(field->text(), QStringLiteral("a  b c ")) << name;
            field->clear();
            QApplication::clipboard()->setText(QStringLiteral("x\ny"));
            field->paste();
            EXPECT_EQ(field->text(), QStringLiteral("x y")) << name;
            field->clear();
        }
    }
    // findChildren() follows the order of the widgets, so the names are sorted to keep the
    // comparison independent of the layout. Capitals sort first, hence "MSN" at the top.
    names.sort();
    // The full list shows that the loop really reached the fields. A new editable field in one of
    // these windows makes this fail until its name is added here.
    EXPECT_EQ(names, (QStringList{"MSN",          "anrufer",         "host_und_port", "land",
                                  "mqttBenutzer", "mqttBroker",      "mqttCa",        "mqttName",
                                  "mqttPasswort", "mqttPraefix",     "router",        "rufnummer",
                                  "sipAblauf",    "sipAuthBenutzer", "sipBenutzer",   "sipCa",
                                  "sipDomain",    "sipPasswort",     "sipRegistrar",  "vorwahl"}));
}

// The settings window's texts, pasted with line breaks, are stored as one line each.
TEST_F(ServerTest, SettingsPastedWithLineBreaksAreStoredOneLineEach) {
    auto form = makeForm();
    whileModal(
        [&] {
            QWidget& w = form->Einstellungen();
            for (const auto& [name, text] : std::vector<std::pair<const char*, QString>>{
                     {"router", QStringLiteral("192.168.178.1\r\n:1012")},
                     {"mqttPraefix", QStringLiteral("haus\nklingel")},
                     {"mqttName", QStringLiteral("B\u00fcro\r\nServer")}}) {
                // Cleared first, because pasting inserts into whatever text is already there.
                QLineEdit* field = child<QLineEdit>(w, name);
                field->clear();
                QApplication::clipboard()->setText(text);
                field->paste();
            }
            QTest::mouseClick(child<QPushButton>(w, "OkButton"), Qt::LeftButton);
        },
        [&] { form->Einstellungen1Click(); });
    // The CR LF before ":1012" has become two blanks, the single line feed in the next value one
    // blank.
    EXPECT_EQ(stage::ReadSetting(settings(), "anrufquelle", "router"), "192.168.178.1  :1012");
    EXPECT_EQ(stage::ReadSetting(settings(), "mqtt", "praefix"), "haus klingel");
    // The settings file holds one byte per character: ü is written as \xFC.
    EXPECT_EQ(stage::ReadSetting(settings(), "mqtt", "name"), "B\xfcro  Server");
    // Nothing of the pasted texts became a line of its own.
    const std::string file = ReadWholeFile(settings());
    // A line is either empty, a section in brackets or key=value. A line break that slipped
    // through would leave a piece such as "klingel" alone on a line, and this check would find it.
    for (std::string_view line : stage::SplitLines(file))
        EXPECT_TRUE(line.empty() || line.front() == '[' || line.find('=') != std::string_view::npos) << line;
}

TEST_F(ServerTest, NameWithAPastedLineBreakStaysOneEntry) {
    auto form = makeForm();
    whileModal(
        [&] {
            TForm3& e = form->Form3();
            child<QLineEdit>(e, "land")->setText(QStringLiteral("49"));
            child<QLineEdit>(e, "vorwahl")->setText(QStringLiteral("30"));
            child<QLineEdit>(e, "rufnummer")->setText(QStringLiteral("555"));
            child<QLineEdit>(e, "anrufer")->setText(QStringLiteral("Zeile1\nZeile2"));
            QTest::mouseClick(child<QPushButton>(e, "AddButton"), Qt::LeftButton);
            EXPECT_EQ(e.statusText(), QStringLiteral(" Hinzugefügt."));
            QTest::mouseClick(child<QPushButton>(e, "OkButton"), Qt::LeftButton);
        },
        [&] { form->Bearbeiten1Click(); });
    // One entry on one line. The blank that replaced the line break is part of the name, and the
    // lookup below returns it the same way.
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"30\",\"555\",\"Zeile1 Zeile2\"\r\n");
    EXPECT_EQ(form->anrufer_suchen("030555"), "Zeile1 Zeile2");

    // The MSN list likewise: a pasted MSN with a line break is refused instead of becoming two lines.
    TForm2& o = form->Form2();
    QTest::mouseClick(child<QRadioButton>(o, "RadioButton2"), Qt::LeftButton);
    // The field turns this into "123 45". A blank is not a digit, so the number is refused like
    // any other malformed one and the list stays empty.
    child<QLineEdit>(o, "MSN")->setText(QStringLiteral("123\n45"));
    QTest::mouseClick(child<QPushButton>(o, "AddButton"), Qt::LeftButton);
    EXPECT_EQ(o.statusText(), QStringLiteral("Fehlerhafte Eingabe der MSN."));
    EXPECT_EQ(child<QListWidget>(o, "msns")->count(), 0);
}

TEST_F(ServerTest, PhoneBookAddChecksFieldsInOrder) {
    auto form = makeForm();
    TForm3& e = form->Form3();
    auto* land = child<QLineEdit>(e, "land");
    auto* vorwahl = child<QLineEdit>(e, "vorwahl");
    auto* rufnummer = child<QLineEdit>(e, "rufnummer");
    auto* anrufer = child<QLineEdit>(e, "anrufer");
    auto* add = child<QPushButton>(e, "AddButton");
    // Four inputs in the order country, area, number and name, then the expected message and
    // whether it beeps.
    struct Case {
        const char *l, *v, *r, *a;
        const char* status;
        bool beep;
    };
    int rows = 0;
    // Each refused case spoils one field and leaves the others valid, so the message can be traced
    // to that field. 256, 1000000 and 99999999 are too large; the last case is accepted with
    // 99999998 and leading zeros.
    for (const Case& c : {Case{"0", "201", "12345", "X", " Landesvorwahl fehlerhaft.", true},
                          Case{"256", "201", "12345", "X", " Landesvorwahl fehlerhaft.", true},
                          Case{"ab", "201", "12345", "X", " Landesvorwahl fehlerhaft.", true},
                          Case{"49", "0", "12345", "X", " Ortsvorwahl fehlerhaft.", true},
                          Case{"49", "1000000", "12345", "X", " Ortsvorwahl fehlerhaft.", true},
                          Case{"49", "201", "99999999", "X", " Rufnummer fehlerhaft.", true},
                          Case{"49", "201", "12345", "", " Anrufername fehlerhaft.", true},
                          Case{"049", "0201", "99999998", "Anna \"A\"", " Hinzugefügt.", false}}) {
        int before = beeps;
        land->setText(QString::fromLatin1(c.l));
        vorwahl->setText(QString::fromLatin1(c.v));
        rufnummer->setText(QString::fromLatin1(c.r));
        anrufer->setText(QString::fromLatin1(c.a));
        QTest::mouseClick(add, Qt::LeftButton);
        EXPECT_EQ(e.statusText(), QString::fromUtf8(c.status))
            << c.l << " " << c.v << " " << c.r << " " << c.a;
        // Measured as a difference, because the counter runs on through the loop.
        EXPECT_EQ(beeps - before, c.beep ? 1 : 0) << c.status;
        if (!c.beep)
            ++rows;
        // A refused entry must not add a row, so the count goes up with the accepted case alone.
        EXPECT_EQ(static_cast<int>(e.rows().size()), rows);
    }
    // Numbers are rewritten as plain numbers, quotes in the name as &#34;.
    EXPECT_EQ(land->text(), QStringLiteral("49"));
    EXPECT_EQ(vorwahl->text(), QStringLiteral("201"));
    EXPECT_EQ(anrufer->text(), QStringLiteral("Anna &#34;A&#34;"));
    EXPECT_EQ(e.rows().back(), "\"49\",\"201\",\"99999998\",\"Anna &#34;A&#34;\"");
}

TEST_F(ServerTest, EditorOkSavesAndTheIndexFollows) {
    auto form = makeForm();
    whileModal(
        [&] {
            TForm3& e = form->Form3();
            child<QLineEdit>(e, "land")->setText(QStringLiteral("49"));
            child<QLineEdit>(e, "vorwahl")->setText(QStringLiteral("177"));
            child<QLineEdit>(e, "rufnummer")->setText(QStringLiteral("1234567"));
            child<QLineEdit>(e, "anrufer")->setText(QStringLiteral("Jörg \"JJ\" Müller"));
            QTest::mouseClick(child<QPushButton>(e, "AddButton"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(e, "OkButton"), Qt::LeftButton);
        },
        [&] { form->action(QStringLiteral("Bearbeiten1"))->trigger(); });
    EXPECT_TRUE(form->isVisible());
    // The file has one byte per character (ö is \xF6, ü is \xFC). The quotes in the name are
    // escaped, since plain quotes mark the ends of the fields.
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"177\",\"1234567\",\"J\xF6rg &#34;JJ&#34; M\xFCller\"\r\n");
    // The digits 49, 177 and 1234567 are joined into the key, and the name stays escaped. These 39
    // characters are the complete first line with its CR LF.
    EXPECT_EQ(ReadWholeFile(lst()).substr(0, 39), "491771234567=J\xF6rg &#34;JJ&#34; M\xFCller\r\n");
    // The lookup accepts the number with a plus sign and turns &#34; back into quotes. The escaped
    // form belongs to the files and the editor, not to the name that is reported.
    EXPECT_EQ(form->anrufer_suchen("+491771234567"), "J\xF6rg \"JJ\" M\xFCller");
    EXPECT_EQ(form->Form3().rows().size(), 1u);
}

TEST_F(ServerTest, EditorAbbrechenForgetsAddedRows) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    whileModal(
        [&] {
            TForm3& e = form->Form3();
            child<QLineEdit>(e, "land")->setText(QStringLiteral("1"));
            child<QLineEdit>(e, "vorwahl")->setText(QStringLiteral("2"));
            child<QLineEdit>(e, "rufnummer")->setText(QStringLiteral("3"));
            child<QLineEdit>(e, "anrufer")->setText(QStringLiteral("Neu"));
            QTest::mouseClick(child<QPushButton>(e, "AddButton"), Qt::LeftButton);
            // Add puts the row into the editor's list at once; the file is not touched before Ok.
            EXPECT_EQ(e.rows().size(), 2u);
            QTest::mouseClick(child<QPushButton>(e, "AbbrechenButton"), Qt::LeftButton);
        },
        [&] { form->Bearbeiten1Click(); });
    // After Abbrechen the list matches the file again, so the row "Neu" cannot be saved by a later
    // Ok.
    EXPECT_EQ(form->Form3().rows(), std::vector<std::string>{"\"49\",\"30\",\"555\",\"Berlin\""});
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
}

TEST_F(ServerTest, EditorRowClickFillsFieldsAndDeleteRemovesIt) {
    WriteWholeFile(tel(),
                   "\"49\",\"30\",\"555\",\"Berlin &#34;Mitte&#34;\"\r\n\"1\",\"2\",\"3\",\"Zwei\"\r\n");
    auto form = makeForm();
    TForm3& e = form->Form3();
    // Shown so that the rows have positions that can be clicked.
    e.show();
    auto* list = child<QListView>(e, "rufnummern");
    QRect second = list->visualRect(list->model()->index(1, 0));
    // The second row is clicked first and the first row afterwards, to prove that the fields are
    // filled anew and do not keep the earlier entry.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(child<QLineEdit>(e, "land")->text(), QStringLiteral("1"));
    EXPECT_EQ(child<QLineEdit>(e, "anrufer")->text(), QStringLiteral("Zwei"));
    QRect first = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    EXPECT_EQ(child<QLineEdit>(e, "vorwahl")->text(), QStringLiteral("30"));
    EXPECT_EQ(child<QLineEdit>(e, "rufnummer")->text(), QStringLiteral("555"));
    // The editor shows the name as it is stored, with &#34; in place of the quotes.
    EXPECT_EQ(child<QLineEdit>(e, "anrufer")->text(), QStringLiteral("Berlin &#34;Mitte&#34;"));
    // Deletes the row clicked last, the first one, so "Zwei" has to remain.
    QTest::mouseClick(child<QPushButton>(e, "DeleteButton"), Qt::LeftButton);
    EXPECT_EQ(e.rows(), std::vector<std::string>{"\"1\",\"2\",\"3\",\"Zwei\""});
    list->clearSelection();
    QTest::mouseClick(child<QPushButton>(e, "DeleteButton"), Qt::LeftButton);
    // Delete without a selection changes nothing and leaves the status empty, unlike the MSN list,
    // which asks for a choice.
    EXPECT_EQ(e.rows().size(), 1u);
    EXPECT_EQ(e.statusText(), QString());
    e.hide();
}

TEST_F(ServerTest, OkWithAnEmptyListDeletesThePhoneBookAndKeepsTheIndex) {
    set("debug", "1");
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    // Kept to show later that saving an empty list does not touch the index.
    std::string index = ReadWholeFile(lst());
    whileModal(
        [&] {
            TForm3& e = form->Form3();
            auto* list = child<QListView>(e, "rufnummern");
            list->setCurrentIndex(list->model()->index(0, 0));
            QTest::mouseClick(child<QPushButton>(e, "DeleteButton"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(e, "OkButton"), Qt::LeftButton);
        },
        [&] { form->Bearbeiten1Click(); });
    EXPECT_FALSE(std::filesystem::exists(tel()));
    // The index is not rebuilt when there is no phone book. A caller from the deleted book is
    // therefore still found by name, as the lookup below shows.
    EXPECT_EQ(ReadWholeFile(lst()), index);
    EXPECT_EQ(form->anrufer_suchen("555"), "Berlin");
    // The last two lines show the order: first the save, then the reload, which finds no file any
    // more.
    QStringList tail = texts(*form).mid(texts(*form).size() - 2);
    EXPECT_EQ(tail, (QStringList{QStringLiteral("Rufnummern gespeichert."),
                                 QStringLiteral("Kein Telefonbuch gefunden.")}));
}

TEST_F(ServerTest, UnreadablePhoneBookIsReportedAndTheIndexKept) {
    std::filesystem::create_directory(tel()); // exists, but cannot be read as a file
    // An index from an earlier run. It must survive the failed read, so that the lookup keeps its
    // old names.
    WriteWholeFile(lst(), "555=Alt\r\n");
    auto form = makeForm();
    EXPECT_EQ(afterBanner(*form),
              QStringList{QStringLiteral("! Das Telefonbuch konnte nicht geöffnet werden.")});
    EXPECT_EQ(ReadWholeFile(lst()), "555=Alt\r\n");
}

TEST_F(ServerTest, ImportTakesTheFileOverAndExportWritesTheList) {
    set("debug", "1");
    auto form = makeForm();
    std::string outside = dir.file("fremd.txt");
    // Written with plain line feeds. The program's own file has CR LF below, so the import
    // rewrites the lines instead of copying the bytes.
    WriteWholeFile(outside, "\"49\",\"30\",\"555\",\"Berlin\"\n\"49\",\"40\",\"777\",\"Hamburg\"\n");
    // The answer the test gives in place of a user in the open dialog; saveAnswer does the same
    // for saving.
    openAnswer = QString::fromStdString(outside);
    form->action(QStringLiteral("Laden1"))->trigger();
    EXPECT_EQ(filters.last(), QStringLiteral("Telefonbuch ( *.tel ) (*.tel);;Alle Dateien (*)"));
    EXPECT_EQ(ReadWholeFile(tel()),
              "\"49\",\"30\",\"555\",\"Berlin\"\r\n\"49\",\"40\",\"777\",\"Hamburg\"\r\n");
    // The index is renewed along with the list: the imported 49/40/777 is found as 040777.
    EXPECT_EQ(form->anrufer_suchen("040777"), "Hamburg");
    EXPECT_EQ(texts(*form).mid(texts(*form).size() - 2),
              (QStringList{QStringLiteral("Lade ein externes Telefonbuch."),
                           QStringLiteral("Das Telefonbuch wurde geladen.")}));

    std::string exported = dir.file("export.tel");
    saveAnswer = QString::fromStdString(exported);
    int lines = static_cast<int>(form->log().lines().size());
    form->action(QStringLiteral("Speichern3"))->trigger();
    EXPECT_EQ(filters.last(), QStringLiteral("Logs ( *.txt, *.log ) (*.txt *.log);;Alle Dateien (*)"));
    // The export has the same bytes as the program's own phone book, line endings included.
    EXPECT_EQ(ReadWholeFile(exported), ReadWholeFile(tel()));
    EXPECT_EQ(form->log().lines().size(), lines); // nothing logged

    // Cancelled dialogs change nothing.
    openAnswer.clear();
    saveAnswer.clear();
    // An empty answer means that the dialog was cancelled. With debug on, an import logs its first
    // step, so an unchanged line count shows that it stopped before that.
    form->Laden1Click();
    form->Speichern3Click();
    EXPECT_EQ(form->log().lines().size(), lines);
}

// The file dialogs show the descriptions the program always showed, while the patterns behind them filter
// the listing the Linux way ("*" is every file, with or without an extension).
TEST_F(ServerTest, FileDialogsShowTheDescriptionsAndFilterByThePatterns) {
    auto form = makeForm();
    // A folder of its own, so that files the program writes do not turn up in the listings.
    testsupport::TempDir folder;
    for (const char* name : {"a.txt", "b.log", "c.tel", "ohne_endung"})
        WriteWholeFile(folder.file(name), "x");
    struct Case {
        const char* action;
        ringcast::ui::FileDialogMode mode;
        QStringList descriptions;
        QStringList firstListing;
    };
    const QStringList everything = {"a.txt", "b.log", "c.tel", "ohne_endung"};
    for (const Case& c : {Case{"Speichern1",
                               ringcast::ui::FileDialogMode::Save,
                               {"Logs ( *.txt, *.log )", "Alle Dateien"},
                               {"a.txt", "b.log"}},
                          Case{"Speichern3",
                               ringcast::ui::FileDialogMode::Save,
                               {"Logs ( *.txt, *.log )", "Alle Dateien"},
                               {"a.txt", "b.log"}},
                          Case{"Laden1",
                               ringcast::ui::FileDialogMode::Open,
                               {"Telefonbuch ( *.tel )", "Alle Dateien"},
                               {"c.tel"}}}) {
        filters.clear();
        form->action(QString::fromLatin1(c.action))->trigger(); // cancelled: the asker answers ""
        // Must hold before filters[0] is read below, so a failure ends the test here.
        ASSERT_EQ(filters.size(), 1) << c.action;
        // The menu action is answered without a real dialog. One is built here from the filter
        // text the action passed on, to see what Qt makes of it.
        auto dialog = ringcast::ui::BuildFileDialog(nullptr, filters[0], c.mode);
        dialog->setDirectory(QString::fromStdString(folder.path().string()));
        // Object names inside Qt's own file dialog. They are missing if the system's dialog is
        // used, hence the null checks here and below.
        auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(types, nullptr);
        QStringList shown;
        for (int i = 0; i < types->count(); ++i)
            shown.append(types->itemText(i));
        EXPECT_EQ(shown, c.descriptions) << c.action;

        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        // Reads the names below the folder shown in the view, sorted so that the order in the
        // model does not matter.
        auto listing = [&] {
            QStringList names;
            for (int i = 0; i < view->model()->rowCount(view->rootIndex()); ++i)
                names.append(view->model()->index(i, 0, view->rootIndex()).data().toString());
            names.sort();
            return names;
        };
        // Qt reads the folder in the background, so the listing is polled for up to five seconds
        // instead of being compared at once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return listing() == c.firstListing; }, 5000))
            << c.action << ": " << listing().join(" ").toStdString();
        // "*" also has to show "ohne_endung". A pattern with a dot, such as "*.*", would leave
        // that file out.
        dialog->selectNameFilter(QStringLiteral("Alle Dateien (*)"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return listing() == everything; }, 5000))
            << c.action << ": " << listing().join(" ").toStdString();
    }
}

TEST_F(ServerTest, FailedImportIsLoggedAndTheOwnPhoneBookReloaded) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    // A path in the test's folder where no file exists, so reading it fails.
    openAnswer = QString::fromStdString(dir.file("gibt-es-nicht.tel"));
    form->Laden1Click();
    EXPECT_EQ(afterBanner(*form),
              QStringList{QStringLiteral("! Fehler beim Einlesen des neuen Telefonbuchs.")});
    // The failed import leaves the existing entries in the editor; the list is neither emptied nor
    // half filled.
    EXPECT_EQ(form->Form3().rows(), std::vector<std::string>{"\"49\",\"30\",\"555\",\"Berlin\""});
}

TEST_F(ServerTest, HundredThousandEntryBookLoadsAndScrolls) {
    std::string book;
    // Area codes run from 200 to 899 and start again after 700 entries, while the numbers count up
    // from 1000000. No two entries have the same number.
    for (int i = 0; i < 100000; ++i)
        book += "\"49\",\"" + std::to_string(200 + i % 700) + "\",\"" + std::to_string(1000000 + i) +
                "\",\"Teilnehmer " + std::to_string(i) + "\"\r\n";
    WriteWholeFile(tel(), book);
    auto form = makeForm(false);
    auto start = std::chrono::steady_clock::now();
    form->Form3().laden();
    auto loaded = std::chrono::steady_clock::now();
    EXPECT_EQ(form->Form3().rows().size(), 100000u);
    // The last entry: 99999 % 700 is 599, which gives area code 799 and number 1099999. The lookup
    // is for 07991099999 and proves that the book was indexed to its end.
    EXPECT_EQ(form->anrufer_suchen("0" + std::to_string(200 + 99999 % 700) + std::to_string(1000000 + 99999)),
              "Teilnehmer 99999");

    TForm3& e = form->Form3();
    e.show();
    auto* list = child<QListView>(e, "rufnummern");
    list->scrollToBottom();
    QCoreApplication::processEvents();
    QModelIndex last = list->model()->index(99999, 0);
    // Some part of the last row must lie within the visible area, so the list really did scroll to
    // the end.
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(last)));
    auto scrolled = std::chrono::steady_clock::now();
    e.hide();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "laden " << ms(loaded - start) << " ms, show and scroll " << ms(scrolled - loaded)
              << " ms\n";
    EXPECT_LT(ms(loaded - start), 5000); // generous: sanitizer builds are several times slower
    EXPECT_LT(ms(scrolled - loaded), 5000);
}

// ---- log menu ----

TEST_F(ServerTest, LogSaveWritesTheNewest255LinesAndClearEmptiesThePane) {
    auto form = makeForm();
    for (int i = 1; i <= 300; ++i)
        form->loggen(QStringLiteral("Zeile %1 äöü").arg(i));
    std::string file = dir.file("log.txt");
    saveAnswer = QString::fromStdString(file);
    form->action(QStringLiteral("Speichern1"))->trigger();
    EXPECT_EQ(filters.last(), QStringLiteral("Logs ( *.txt, *.log ) (*.txt *.log);;Alle Dateien (*)"));
    std::string saved = ReadWholeFile(file);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 255);
    // Of the 300 lines the last 255 are kept, so the oldest one left is 300 - 255 + 1 = 46, and
    // the banner is gone as well. The time is a literal, so this relies on the test's fixed clock.
    // Umlauts are saved as one byte each.
    EXPECT_EQ(saved.substr(0, 33), "[2008.05.17 14:03] Zeile 46 \xE4\xF6\xFC\r\n");
    // The name with "-" is the one used for temporary copies; nothing of that kind may stay
    // behind.
    EXPECT_FALSE(std::filesystem::exists(file + "-"));
    form->action(QStringLiteral("Lschen1"))->trigger();
    EXPECT_TRUE(form->log().lines().isEmpty());
}

// Log/Speichern and Telefonbuch/Speichern write the file the user picked.
const char* const SaveActions[] = {"Speichern1", "Speichern3"};

TEST_F(ServerTest, AFailedSaveGoesToTheErrorReportAndTheProgramGoesOn) {
    auto form = makeForm();
    for (const char* action : SaveActions) {
        boxes.clear();
        // The folders in this path do not exist, so the file cannot be created there.
        saveAnswer = QString::fromStdString(dir.file("kein/ordner/datei.txt"));
        const int logged = static_cast<int>(form->log().lines().size());
        form->action(QString::fromLatin1(action))->trigger();
        // An assertion that ends the test, because boxes[0] is read next.
        ASSERT_EQ(boxes.size(), 1) << action;
        // A German sentence that names the file the user chose (not a temporary), then the system's reason.
        EXPECT_EQ(boxes[0],
                  QStringLiteral("Die Datei \"") + saveAnswer +
                      QStringLiteral("\" konnte nicht gespeichert werden: No such file or directory"))
            << action;
        // Nothing but the report is logged, in the same words as in the box.
        EXPECT_EQ(texts(*form).mid(logged), QStringList{QStringLiteral("! ") + boxes[0]}) << action;
    }
    form->Sendetest1Click(); // still working
    EXPECT_EQ(texts(*form).last(), QStringLiteral("Anruf auf 12345 von +491771234567."));
}

// The chosen file is replaced, and nothing else: a file of the user's that happens to carry the chosen name
// followed by "-" (the name the program's own files use for their temporary) is left alone.
TEST_F(ServerTest, SavingAChosenFileTouchesNoOtherFile) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    for (const char* action : SaveActions) {
        // The action is part of the name, so the two runs do not share a file.
        const std::string chosen = dir.file(std::string("gewaehlt-") + action + ".txt");
        WriteWholeFile(chosen, "alt");
        WriteWholeFile(chosen + "-", "fremde Datei");
        saveAnswer = QString::fromStdString(chosen);
        // What Speichern3 should write. It is read before the action runs, so the comparison does
        // not depend on what the save does.
        std::string expected = ReadWholeFile(tel());
        // The log is written as the lines in the pane, joined with CR LF, with one more at the
        // end, in the Windows code page 1252.
        if (std::string(action) == "Speichern1")
            expected = ringcast::ui::ToCp1252(form->log().lines().join(QStringLiteral("\r\n"))) + "\r\n";
        form->action(QString::fromLatin1(action))->trigger();
        EXPECT_TRUE(boxes.isEmpty()) << action << ": " << boxes.join(" ").toStdString();
        EXPECT_EQ(ReadWholeFile(chosen), expected) << action;
        EXPECT_EQ(ReadWholeFile(chosen + "-"), "fremde Datei") << action;
    }
    // Nothing else appeared in the folder (no temporary left behind): the phone book, its index, and the
    // two chosen files with their neighbours.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    // Phone book and index make two; two actions with a chosen file and a neighbour each make four
    // more.
    EXPECT_EQ(files, 6);
}

// ---- dispatch ----

class SendTest : public ServerTest {
protected:
    // As a member it is created before the test body runs, so the port is open before anything is
    // sent. A datagram sent to a port without a listener would simply be lost.
    Receiver receiver;
};

TEST_F(SendTest, SendetestReachesTheNetworkWithTheCallersName) {
    // Without the port the later failures would say nothing about the program, so the test stops
    // here.
    ASSERT_TRUE(receiver.bound());
    WriteWholeFile(tel(), "\"49\",\"177\",\"1234567\",\"Hans &#34;Hansi&#34; M\xFCller\"\r\n");
    auto form = makeForm();
    form->action(QStringLiteral("Sendetest1"))->trigger();
    EXPECT_EQ(afterBanner(*form), QStringList{QStringLiteral("Anruf auf 12345 von +491771234567.")});
    // Waits up to two seconds; an empty result means that nothing arrived.
    std::optional<std::string> datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.msn, "12345");
    EXPECT_EQ(r.callerNumber, "+491771234567");
    EXPECT_EQ(r.callType, "any");
    // The name travels with real quotes instead of &#34;, and ü is still the single byte \xFC.
    EXPECT_EQ(r.name, "Hans \"Hansi\" M\xFCller");
    EXPECT_NE(r.timestamp.find("2008"), std::string::npos);
    EXPECT_FALSE(receiver.receive(0)); // exactly one datagram
}

TEST_F(SendTest, DebugLineShowsHostAndPortButTheDatagramGoesTo2727) {
    set("debug", "1");
    set("port", "3000");
    set("host", "0.0.0.0");
    auto form = makeForm();
    form->Sendetest1Click();
    EXPECT_EQ(texts(*form).last(),
              QStringLiteral("Anruf auf MSN 12345 von +491771234567 mit Typ \"any\" über Host "
                             "0.0.0.0 Port 3000 (UDP) gesendet."));
    // The receiver listens on 2727. The datagram arrives there although port 3000 is stored and
    // named in the log line above.
    std::optional<std::string> datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.name, ""); // unknown caller: sent with an empty name
}

TEST_F(SendTest, FilteredListWithoutTheMsnSendsNothing) {
    // The test call goes to 12345. Neither number matches it: "012345" is a different MSN in spite
    // of the same digits at the end.
    WriteWholeFile(msn(), "54321\r\n012345\r\n");
    set("nur_bestimmte_msns", "1");
    auto form = makeForm();
    form->Sendetest1Click();
    // Without debug a filtered call leaves no trace in the log. Debug is switched on next so that
    // the reason can be seen.
    EXPECT_TRUE(afterBanner(*form).isEmpty());
    form->Debug1Click();
    form->Sendetest1Click();
    EXPECT_EQ(texts(*form).last(), QStringLiteral("Anruf auf MSN 12345 nicht gemeldet."));
    // Two test calls have been made by now, and neither may have sent anything.
    EXPECT_FALSE(receiver.receive(100));

    // A real call on a listed MSN goes through, withheld number included.
    form->CAPIISDN1IncomingCall(1, "", "54321", 1, "speech");
    // A withheld number is an empty text, which leaves two blanks after "von". The call is still
    // reported, and the datagram carries the empty number.
    EXPECT_EQ(
        texts(*form).last(),
        QStringLiteral(
            "Anruf auf MSN 54321 von  mit Typ \"speech\" über Host 127.0.0.1 Port 2727 (UDP) gesendet."));
    std::optional<std::string> datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    EXPECT_EQ(r.msn, "54321");
    EXPECT_EQ(r.callerNumber, "");
    EXPECT_EQ(r.callType, "speech");
}

TEST_F(SendTest, SocketThatCannotBeOpenedIsLoggedOnceAndTheNextCallStartsAfresh) {
    auto form = makeForm();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A sanitizer runtime needs descriptors of its own the first time it checks an exception type;
    // let it meet this one while descriptors are still there.
    try {
        throw std::system_error(EMFILE, std::generic_category(), "socket");
    } catch (const std::system_error&) {
    }
    rlimit none = old;
    // Lowers just the soft limit. The hard limit stays, so the old value can be set again below,
    // and descriptors already open, such as the receiver's, go on working.
    none.rlim_cur = 0; // no new descriptor at all: the socket cannot be opened
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    form->Sendetest1Click();
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The error stands alone: the usual line about the call must not appear when nothing was sent.
    EXPECT_EQ(afterBanner(*form), QStringList{QStringLiteral("! UDP-Kommunikationsfehler.")});
    // The client must not be left active after the failure; the next call has to open a new
    // socket.
    EXPECT_FALSE(form->IdUDPClient1().active());
    EXPECT_FALSE(receiver.receive(50));

    // The same form is used again with the limit restored, which shows that one failure does not
    // block later calls.
    form->Sendetest1Click();
    EXPECT_EQ(texts(*form).last(), QStringLiteral("Anruf auf 12345 von +491771234567."));
    EXPECT_TRUE(receiver.receive(2000));
}

} // namespace

// OK and Abbrechen stay inside the window on a small screen (the test's is 800 x 600).
TEST_F(ServerTest, SettingsWindowFitsTheScreenWithItsButtons) {
    auto form = makeForm();
    ringcast::server::TEinstellungen& window = form->Einstellungen();
    window.show();
    const QRect screen = window.screen()->availableGeometry();
    // frameGeometry() includes the title bar and the frame, which also need room on the screen.
    EXPECT_LE(window.frameGeometry().height(), screen.height());
    for (const char* name : {"OkButton", "AbbrechenButton"}) {
        auto* button = child<QPushButton>(window, name);
        // The button's position is relative to its parent, so it is converted to window
        // coordinates before the comparison. The whole rectangle has to lie inside, so a button
        // cut off at the edge fails too.
        const QRect where(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(where)) << name;
    }
    window.hide();
}

// One tab each for the call source, the SIP line, the key and MQTT, under the menu entry that names them: the
// controls keep their names and sit on the tab of their own, and the window, as tall as its tallest tab, fits
// a 768 pixel high screen with its title bar without scrolling.
TEST_F(ServerTest, SettingsWindowHasATabForEachSourceAndOutlet) {
    auto form = makeForm();
    EXPECT_EQ(form->action(QStringLiteral("Einstellungen1"))->text(),
              QStringLiteral("Anrufquelle, Schlüssel und MQTT…"));
    ringcast::server::TEinstellungen& window = form->Einstellungen();
    auto* pages = child<QTabWidget>(window, "EinstellungenSeiten");
    ASSERT_NE(pages, nullptr);
    const std::vector<std::pair<QString, std::vector<const char*>>> tabs = {
        {QStringLiteral("Anrufquelle"),
         {"QuelleCapi", "QuelleRouter", "router", "RouterHinweis", "QuelleSip"}},
        {QStringLiteral("SIP"),
         {"sipRegistrar", "sipBenutzer", "sipPasswort", "sipPasswortEntfernen", "sipAuthBenutzer",
          "sipDomain", "sipTransport", "sipCa", "sipAblauf"}},
        {QStringLiteral("Schlüssel"), {"SchluesselStatus", "SchluesselErzeugen", "SchluesselEntfernen"}},
        {QStringLiteral("MQTT"), {"mqttAktiv", "mqttBroker", "mqttPasswort", "mqttPraefix", "mqttName"}}};
    ASSERT_EQ(pages->count(), static_cast<int>(tabs.size()));
    for (int i = 0; i < pages->count(); ++i) {
        EXPECT_EQ(pages->tabText(i), tabs[i].first);
        for (const char* name : tabs[i].second) {
            QWidget* control = pages->widget(i)->findChild<QWidget*>(QString::fromLatin1(name));
            EXPECT_NE(control, nullptr) << name << " on the tab " << tabs[i].first.toStdString();
        }
    }
    // The call source's choice stays one group of radio buttons.
    child<QRadioButton>(window, "QuelleSip")->setChecked(true);
    EXPECT_FALSE(child<QRadioButton>(window, "QuelleCapi")->isChecked());
    EXPECT_TRUE(child<QLineEdit>(window, "sipRegistrar")->isEnabled());
    EXPECT_EQ(window.findChild<QScrollArea*>(), nullptr);
    window.show();
    EXPECT_LE(window.height(), 768 - 60);
    window.hide();
}
