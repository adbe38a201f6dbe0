// The shared widget pieces: code page, log pane, debug switch, placement, tray, about window, error report.
#include "stage/settings.h"
#include "stage/version.h"
#include "support/fixedclock.h"
#include "support/qtapp.h"
#include "support/tempdir.h"
#include "ui/qttranslation.h"
#include "ui/settingswrites.h"
#include "ui/stopsignals.h"
#include "ui/ui.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace ringcast::ui;
using testsupport::FixedClock;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using testsupport::WriteWholeFile;

namespace {

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TestApplication();
        stage::SetProgramBasePath(dir.file("Ringcast_Server."));
        SetMessageBoxHandler([this](QWidget*, const QString&, const QString& text, MessageKind kind) {
            boxes.append(text);
            kinds.push_back(kind);
        });
    }
    void TearDown() override {
        SetMessageBoxHandler({});
        SetErrorLogSink({});
    }
    std::string settings() const { return dir.file("Ringcast_Server.ini"); }

    TempDir dir;
    FixedClock clock{stage::MakeLocalTime(2008, 5, 17, 14, 3, 9)};
    QStringList boxes;
    std::vector<MessageKind> kinds;
};

TEST_F(UiTest, CodePageRoundTripsWindows1252) {
    const std::string bytes = "\xDC"
                              "bertragen \xE4\xF6\xFC\xDF \x80 \"x\"";
    QString text = FromCp1252(bytes);
    EXPECT_EQ(text, QStringLiteral("Übertragen äöüß € \"x\""));
    EXPECT_EQ(ToCp1252(text), bytes);
    // A character outside the code page cannot be stored as itself.
    EXPECT_EQ(ToCp1252(QStringLiteral("a\u4e2db")).size(), 3u);
    EXPECT_NE(ToCp1252(QStringLiteral("a\u4e2db"))[1], '\0');
}

TEST_F(UiTest, LogLinesAreStampedWithDateAndMinutes) {
    LogPane pane;
    pane.setEchoToStandardError(false);
    pane.loggen(QStringLiteral("Willkommen."));
    pane.loggen(QString());
    EXPECT_EQ(pane.lines(), (QStringList{QStringLiteral("[2008.05.17 14:03] Willkommen."),
                                         QStringLiteral("[2008.05.17 14:03] ")}));
}

TEST_F(UiTest, PaneKeepsTheNewest255LinesAndEchoesToStandardError) {
    LogPane pane;
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 300; ++i)
        pane.loggen(QString::number(i));
    std::string err = ::testing::internal::GetCapturedStderr();
    QStringList lines = pane.lines();
    ASSERT_EQ(lines.size(), 255);
    EXPECT_EQ(lines.first(), QStringLiteral("[2008.05.17 14:03] 46"));
    EXPECT_EQ(lines.last(), QStringLiteral("[2008.05.17 14:03] 300"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 300);
    EXPECT_EQ(err.substr(0, 21), "[2008.05.17 14:03] 1\n");
    pane.clear();
    EXPECT_TRUE(pane.lines().isEmpty());
}

TEST_F(UiTest, EchoedLineIsUtf8) {
    LogPane pane;
    ::testing::internal::CaptureStderr();
    pane.loggen(QStringLiteral("Übertragen"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[2008.05.17 14:03] \xC3\x9C"
                                                        "bertragen\n");
}

TEST_F(UiTest, EchoedLineCarriesNoControlCharacters) {
    LogPane pane;
    ::testing::internal::CaptureStderr();
    pane.loggen(QStringLiteral("Evil\x1b]0;pwned\x07\nName\r\t\u0085") + QChar(0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[2008.05.17 14:03] Evil\\x1b]0;pwned\\x07\\x0aName\\x0d\\x09\\x85\\x00\n");
    // The pane itself shows the text as it came.
    EXPECT_TRUE(pane.toPlainText().contains(QStringLiteral("pwned\x07")));
}

// Standard error on a pipe whose reader has stopped reading, for as long as it lives; the previous standard
// error comes back afterwards. A watchdog reads the pipe after a while, so that an echo that waits for the
// reader makes the test fail instead of hang.
class StalledStandardError {
public:
    StalledStandardError() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read = ends[0];
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        m_watchdog = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (m_stop.wait_for(lock, std::chrono::seconds(30), [this] { return m_done; }))
                return;
            m_rescued = true;
            lock.unlock();
            readAvailable(true);
        });
    }
    ~StalledStandardError() {
        stopWatchdog();
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_read);
    }
    bool open() const { return m_read >= 0; }
    int pipeSize() const { return ::fcntl(m_read, F_GETPIPE_SZ); }
    // True when the watchdog had to read because the program waited for the reader.
    bool rescued() {
        std::lock_guard lock(m_mutex);
        return m_rescued;
    }
    void stopWatchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_stop.notify_all();
        if (m_watchdog.joinable())
            m_watchdog.join();
    }
    // The reader comes back: reads what is there now (all of it until the watchdog is stopped, if asked to).
    std::string readAvailable(bool untilStopped = false) {
        std::string got;
        char buffer[65536];
        for (;;) {
            pollfd ready{m_read, POLLIN, 0};
            if (::poll(&ready, 1, untilStopped ? 50 : 0) == 1) {
                ssize_t n = ::read(m_read, buffer, sizeof buffer);
                if (n > 0) {
                    got.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            if (!untilStopped)
                return got;
            std::lock_guard lock(m_mutex);
            if (m_done)
                return got;
        }
    }

private:
    int m_read = -1;
    int m_saved = -1;
    std::thread m_watchdog;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done = false;
    bool m_rescued = false;
};

TEST_F(UiTest, EchoNeverWaitsForAStalledReaderAndCountsWhatItDropped) {
    // 600 KB: more than a pipe and the echo's backlog hold together.
    constexpr int Lines = 600;
    ASSERT_LT(64 * 1024 + LogPane::EchoBacklogBytes, Lines * 1000u);
    const QString filler(1000, QLatin1Char('x'));
    LogPane pane;
    StalledStandardError stalled;
    ASSERT_TRUE(stalled.open());
    for (int i = 1; i <= Lines; ++i)
        pane.loggen(QString::number(i) + QLatin1Char(' ') + filler);
    EXPECT_FALSE(stalled.rescued()) << "logging waited for the reader";
    EXPECT_EQ(pane.lines().size(), 255); // the pane itself has them all, as always
    EXPECT_TRUE(pane.lines().last().endsWith(QStringLiteral("600 ") + filler));

    // The reader comes back: what waited goes out by itself, then the count of what was dropped.
    std::string out;
    QElapsedTimer waited;
    waited.start();
    while (out.find("verworfen.") == std::string::npos && waited.elapsed() < 5000) {
        out += stalled.readAvailable();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    pane.loggen(QStringLiteral("weiter"));
    QCoreApplication::processEvents();
    out += stalled.readAvailable();
    stalled.stopWatchdog();

    QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.takeLast(), QString()); // ends with a whole line
    lines = lines.filter(QRegularExpression(QStringLiteral("^\\[2008\\.05\\.17 14:03\\] ")));
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.takeLast(), QStringLiteral("[2008.05.17 14:03] weiter"));
    QRegularExpressionMatch report =
        QRegularExpression(
            QStringLiteral("^\\[2008\\.05\\.17 14:03\\] ! (\\d+) Zeilen der Ausgabe verworfen\\.$"))
            .match(lines.takeLast());
    ASSERT_TRUE(report.hasMatch()) << out.substr(out.size() - std::min<std::size_t>(out.size(), 300));
    // Before the count: the first lines, whole and in order; the count covers exactly the rest.
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], QStringLiteral("[2008.05.17 14:03] %1 ").arg(i + 1) + filler) << i;
    EXPECT_GE(lines.size(), 64); // at least what a pipe holds
    EXPECT_EQ(lines.size() + report.captured(1).toInt(), Lines);
}

TEST_F(UiTest, EchoOfASingleDroppedLineSaysSoInTheSingular) {
    LogPane pane;
    StalledStandardError stalled;
    ASSERT_TRUE(stalled.open());
    // Lines of 4,020 octets with their stamp: the pipe takes one per page of 4,096, the backlog as many
    // as fit into its octets; one line more is dropped.
    const QString filler(4000, QLatin1Char('y'));
    const std::size_t lineSize = 19 + 4000 + 1;
    const int fit = stalled.pipeSize() / 4096 + static_cast<int>(LogPane::EchoBacklogBytes / lineSize);
    for (int i = 0; i <= fit; ++i)
        pane.loggen(filler);
    EXPECT_FALSE(stalled.rescued());
    std::string out;
    QElapsedTimer waited;
    waited.start();
    while (out.find("verworfen.") == std::string::npos && waited.elapsed() < 5000) {
        out += stalled.readAvailable();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    stalled.stopWatchdog();
    std::string fillerLine = "[2008.05.17 14:03] " + std::string(4000, 'y') + "\n";
    std::string expected;
    for (int i = 0; i < fit; ++i)
        expected += fillerLine;
    expected += "[2008.05.17 14:03] ! 1 Zeile der Ausgabe verworfen.\n";
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
}

TEST_F(UiTest, LinesAreTheLoggedTextsExactly) {
    // A no-break space, a line separator, a tab: each stays in its line, and one line stays one line.
    const QStringList texts = {QStringLiteral("M\u00fcller\u00a0GmbH"), QStringLiteral("Zeile\u2028weiter"),
                               QStringLiteral("a\tb"), QString(), QStringLiteral("\u00a0")};
    LogPane pane;
    pane.setEchoToStandardError(false);
    for (const QString& text : texts)
        pane.loggen(text);
    QStringList expected;
    for (const QString& text : texts)
        expected.append(QStringLiteral("[2008.05.17 14:03] ") + text);
    EXPECT_EQ(pane.lines(), expected);

    // A full pane holds 255 lines, and that is what it gives, with a line separator among them.
    for (int i = 1; i <= 300; ++i)
        pane.loggen(i % 7 == 0 ? QStringLiteral("%1\u2028\u00a0x").arg(i) : QString::number(i));
    QStringList lines = pane.lines();
    ASSERT_EQ(lines.size(), LogPane::MaxLines);
    EXPECT_EQ(lines.first(), QStringLiteral("[2008.05.17 14:03] 46"));
    EXPECT_EQ(lines.at(52), QStringLiteral("[2008.05.17 14:03] 98\u2028\u00a0x"));
    EXPECT_EQ(lines.last(), QStringLiteral("[2008.05.17 14:03] 300"));
}

TEST_F(UiTest, WithoutADisplayAMessageBoxGoesToStandardErrorInstead) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    SetMessageBoxHandler({});
    ::testing::internal::CaptureStderr();
    ShowMessageBox(nullptr, QStringLiteral("Ringcast Server V" RINGCAST_VERSION),
                   QStringLiteral("Datei fehlt\x1b"), MessageKind::Error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Ringcast Server V" RINGCAST_VERSION ": Datei fehlt\\x1b\n");
}

TEST_F(UiTest, MessageBoxShowsTheIconOfItsKindAndOneOkButton) {
    struct Case {
        MessageKind kind;
        QMessageBox::Icon icon;
    };
    for (const Case& c : {Case{MessageKind::Information, QMessageBox::Information},
                          Case{MessageKind::Warning, QMessageBox::Warning},
                          Case{MessageKind::Error, QMessageBox::Critical}}) {
        auto box = BuildMessageBox(nullptr, QStringLiteral("Titel"), QStringLiteral("<b>Text</b>"), c.kind);
        EXPECT_EQ(box->icon(), c.icon);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Titel"));
        EXPECT_EQ(box->text(), QStringLiteral("<b>Text</b>"));
        EXPECT_EQ(box->textFormat(), Qt::PlainText); // outside text is never markup
    }
}

TEST_F(UiTest, QuestionBoxOffersJaAndNeinWithNeinAsTheSafeDefault) {
    auto box = BuildQuestionBox(nullptr, QStringLiteral("Titel"), QStringLiteral("<b>Wirklich?</b>"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Nein"));
    EXPECT_EQ(box->escapeButton(), box->defaultButton());
    QStringList texts;
    for (QAbstractButton* b : box->buttons())
        texts.append(b->text());
    texts.sort();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Ja"), QStringLiteral("Nein")}));

    // Without a display nobody can answer: the answer is "Nein".
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    SetQuestionHandler({});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(AskQuestion(nullptr, QStringLiteral("Titel"), QStringLiteral("Leeren?")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Titel: Leeren? (Nein)\n");
}

TEST_F(UiTest, DebugSwitchStoresAndLogsEachChange) {
    QAction action;
    QStringList logged;
    DebugSwitch debug(&action, ServerDebugTexts, [&](const QString& t) { logged.append(t); });
    EXPECT_FALSE(debug.isOn());
    debug.click();
    EXPECT_TRUE(debug.isOn());
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(stage::ReadSetting(settings(), "optionen", "debug"), "1");
    debug.click();
    EXPECT_FALSE(debug.isOn());
    EXPECT_EQ(stage::ReadSetting(settings(), "optionen", "debug"), "0");
    EXPECT_EQ(logged, (QStringList{QStringLiteral("Debug ist eingeschaltet."),
                                   QStringLiteral("Debug ist nun abgeschaltet.")}));
}

TEST_F(UiTest, DebugRestoreOnlyForExactlyOne) {
    struct Case {
        std::string stored;
        bool on;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"01", false},
                          Case{"", false}, Case{"0", false}}) {
        // Only the line's ends are trimmed, so the blank after "=" stays part of the value.
        WriteWholeFile(settings(), "[optionen]\r\ndebug=" + c.stored + "\r\n");
        QAction action;
        QStringList logged;
        DebugSwitch debug(&action, ClientDebugTexts, [&](const QString& t) { logged.append(t); });
        debug.restore();
        EXPECT_EQ(debug.isOn(), c.on) << c.stored;
        EXPECT_EQ(logged, c.on ? QStringList{QStringLiteral("Debug ist nun aktiviert.")} : QStringList{})
            << c.stored;
    }
}

TEST_F(UiTest, RestoreWindowPositionFollowsTheStoredRule) {
    struct Case {
        std::string x, y;
        QPoint expected;
    };
    // A place where the title bar would be on no screen leaves the window where it is.
    for (const Case& c : {Case{"0", "", QPoint(50, 60)}, Case{"12a", "-8", QPoint(50, -8)},
                          Case{"300", "200", QPoint(300, 200)}, Case{"5000", "5000", QPoint(50, 60)},
                          Case{"300", "-200", QPoint(50, 60)}, Case{"-30000", "", QPoint(50, 60)},
                          Case{"2147483647", "-2147483648", QPoint(50, 60)}}) {
        WriteWholeFile(settings(), "[Window->Form1]\r\nCoordX=" + c.x + "\r\nCoordY=" + c.y + "\r\n");
        QWidget w;
        w.setObjectName(QStringLiteral("Form1"));
        w.move(50, 60);
        RestoreWindowPosition(&w);
        EXPECT_EQ(w.pos(), c.expected) << c.x << "/" << c.y;
    }
}

TEST_F(UiTest, PlacementKeeperSavesOnHideAndRestoresOnShow) {
    QWidget w;
    w.setObjectName(QStringLiteral("Form3"));
    new PlacementKeeper(&w, PlacementKeeper::Mode::RestoreAndSave);
    w.move(120, 80);
    w.show();
    w.move(130, 90);
    w.hide();
    EXPECT_EQ(stage::ReadSetting(settings(), "Window->Form3", "CoordX"), "130");
    EXPECT_EQ(stage::ReadSetting(settings(), "Window->Form3", "CoordY"), "90");
    w.move(5, 5);
    w.show();
    EXPECT_EQ(w.pos(), QPoint(130, 90));
    w.hide();

    QWidget options;
    options.setObjectName(QStringLiteral("Form2"));
    new PlacementKeeper(&options, PlacementKeeper::Mode::RestoreOnly);
    options.show();
    options.hide();
    EXPECT_EQ(stage::ReadSetting(settings(), "Window->Form2", "CoordX"), "");
}

// A window without a stored place comes up in the middle of the main window the first time, also while the
// main window has made way for it, but never off the screen; then it keeps the place it was left at.
TEST_F(UiTest, UnstoredWindowIsCentredOnTheMainWindowOnceAndThenStaysWhereLeft) {
    QMainWindow main;
    main.setObjectName(QStringLiteral("Form1"));
    main.resize(400, 300);
    new PlacementKeeper(&main, PlacementKeeper::Mode::RestoreAndSave);
    WriteWholeFile(settings(), "[Window->Form1]\r\nCoordX=200\r\nCoordY=100\r\n");
    main.show();
    ASSERT_EQ(main.pos(), QPoint(200, 100));
    main.hide(); // as the main windows do while a dialog of theirs is open

    QWidget dialog;
    dialog.setObjectName(QStringLiteral("Einstellungen"));
    dialog.setWindowFlag(Qt::Dialog);
    dialog.resize(200, 100);
    new PlacementKeeper(&dialog, PlacementKeeper::Mode::RestoreOnly);
    dialog.show();
    EXPECT_EQ(dialog.frameGeometry().center(), main.frameGeometry().center());
    dialog.move(40, 30);
    dialog.hide();
    dialog.show();
    EXPECT_EQ(dialog.pos(), QPoint(40, 30));
    dialog.hide();

    // A window larger than the room left of the main window's middle stays wholly on the screen.
    WriteWholeFile(settings(), "[Window->Form1]\r\nCoordX=1\r\nCoordY=1\r\n");
    main.show();
    QWidget tall;
    tall.setObjectName(QStringLiteral("Kontakte"));
    tall.resize(600, 500);
    new PlacementKeeper(&tall, PlacementKeeper::Mode::RestoreOnly);
    tall.show();
    EXPECT_EQ(tall.frameGeometry().topLeft(), tall.screen()->availableGeometry().topLeft());
    tall.hide();
    main.hide();
}

// Placement is restored from inside an event filter, where nothing may escape into Qt: a settings file that
// cannot be read leaves the window where it is and is reported once, not at every show.
TEST_F(UiTest, UnreadableSettingsFileIsReportedOnceWhileItStaysUnreadable) {
    std::filesystem::create_directory(settings());
    QStringList logged;
    SetErrorLogSink([&](const QString& t) { logged.append(t); });
    const QString report = QStringLiteral("Die Datei \"") + QString::fromStdString(settings()) +
                           QStringLiteral("\" konnte nicht gelesen werden: Is a directory");

    QWidget w;
    w.setObjectName(QStringLiteral("Form1"));
    new PlacementKeeper(&w, PlacementKeeper::Mode::RestoreOnly);
    w.move(40, 30);
    w.show();
    w.hide();
    w.show();
    QAction action;
    DebugSwitch debug(&action, ServerDebugTexts, {});
    debug.restore();
    EXPECT_FALSE(debug.isOn());
    EXPECT_EQ(boxes, QStringList{report});
    EXPECT_EQ(logged, QStringList{QStringLiteral("! ") + report});
    w.hide();

    // Readable again, the stored place counts; unreadable once more, the user hears of it again.
    std::filesystem::remove(settings());
    WriteWholeFile(settings(), "[Window->Form1]\r\nCoordX=300\r\nCoordY=200\r\n");
    w.show();
    EXPECT_EQ(w.pos(), QPoint(300, 200));
    w.hide();
    std::filesystem::remove(settings());
    std::filesystem::create_directory(settings());
    EXPECT_EQ(ReadSettingOrDefault("optionen", "debug"), "");
    EXPECT_EQ(boxes.size(), 2);
}

// The handler itself only notes the signal; the program's reaction runs later in the event loop, once.
TEST_F(UiTest, StopSignalIsHandedToTheEventLoop) {
    QStringList stops;
    {
        StopSignals handler([&](const QString& name) { stops.append(name); });
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(stops.isEmpty());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !stops.isEmpty(); }, 2000));
        QCoreApplication::processEvents();
        EXPECT_EQ(stops, QStringList{QStringLiteral("SIGINT")});
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(UiTest, WithoutTrayMinimizingOnlyMinimizes) {
    QWidget w;
    TrayBehaviour tray(&w, ProgramIcon(QLatin1Char('R')), QStringLiteral("Ringcast"));
    ASSERT_FALSE(tray.trayAvailable()); // offscreen has no tray
    QSignalSpy toTray(&tray, &TrayBehaviour::minimizedToTray);
    w.show();
    tray.goToTray();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
    EXPECT_FALSE(tray.iconVisible());
    EXPECT_EQ(toTray.count(), 0);
}

TEST_F(UiTest, WithTrayMinimizingHidesAndBringBackRestores) {
    QWidget w;
    TrayBehaviour tray(&w, ProgramIcon(QLatin1Char('R')), QStringLiteral("Ringcast"));
    tray.setTrayAvailableForTests(true);
    QSignalSpy toTray(&tray, &TrayBehaviour::minimizedToTray);
    w.show();
    w.setWindowState(Qt::WindowMinimized); // as the desktop's minimize button does
    QTRY_COMPARE_WITH_TIMEOUT(toTray.count(), 1, 2000);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(tray.iconVisible());

    QSignalSpy clicked(&tray, &TrayBehaviour::clicked);
    emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(clicked.count(), 1);
    tray.bringBack();
    tray.hideIcon();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    EXPECT_FALSE(tray.iconVisible());
}

class Thrower : public QObject {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("cannot write /x/Ringcast_Server.tel");
        return QObject::event(e);
    }
};

// The application object of both programs speaks German in Qt's own dialogs and menus too, and the file
// dialogs start in the user's home folder, whatever folder the program was started in.
TEST_F(UiTest, QtDialogsAreGermanAndStartAtHome) {
    ASSERT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Öffnen"))
        << "Qt's German translation was not loaded from " << QtTranslationsFolder().toStdString()
        << " (scripts/setup installs qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Kopieren"));

    TempDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    struct Case {
        FileDialogMode mode;
        QString title;
    };
    for (const Case& c : {Case{FileDialogMode::Open, QStringLiteral("Öffnen")},
                          Case{FileDialogMode::Save, QStringLiteral("Speichern unter")}}) {
        auto dialog = BuildFileDialog(nullptr, QStringLiteral("Alle Dateien (*)"), c.mode);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->directory().absolutePath(), QString::fromStdString(home.path().string()));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    }
    qputenv("HOME", oldHome);
}

// Without Qt's translation (the package not installed) or with a damaged one nothing is installed, and the
// texts stay Qt's own.
TEST_F(UiTest, MissingOrDamagedQtTranslationIsNoError) {
    TempDir empty;
    EXPECT_FALSE(
        InstallQtTranslation(*QCoreApplication::instance(), QString::fromStdString(empty.path().string())));
    TempDir damaged;
    WriteWholeFile(damaged.file("qtbase_de.qm"), std::string(64, '\xff'));
    EXPECT_FALSE(
        InstallQtTranslation(*QCoreApplication::instance(), QString::fromStdString(damaged.path().string())));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Öffnen"));
    EXPECT_EQ(QCoreApplication::translate("Ringcast", "Anrufliste"), QStringLiteral("Anrufliste"));
}

TEST_F(UiTest, ErrorEscapingAHandlerIsReportedAndLogged) {
    QStringList logged;
    SetErrorLogSink([&](const QString& t) { logged.append(t); });
    Thrower thrower;
    QEvent event(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
    EXPECT_EQ(logged, QStringList{QStringLiteral("! cannot write /x/Ringcast_Server.tel")});
    EXPECT_EQ(boxes, QStringList{QStringLiteral("cannot write /x/Ringcast_Server.tel")});
    EXPECT_EQ(kinds, std::vector<MessageKind>{MessageKind::Error});

    EXPECT_FALSE(ReportErrors([] { throw 42; }));
    EXPECT_EQ(logged.last(), QStringLiteral("! Unbekannter Fehler."));
    EXPECT_TRUE(ReportErrors([] {}));
    EXPECT_EQ(logged.size(), 2);
}

TEST_F(UiTest, AboutWindowShowsTitleLineAndClosesWithSchliessen) {
    AboutContent content{{QStringLiteral("Zeile 1"), QStringLiteral("Zeile 2")},
                         QStringLiteral("Webseite"),
                         QUrl(QStringLiteral("https://example.org/")),
                         QIcon()};
    TFueber about(content);
    EXPECT_EQ(about.objectName(), QStringLiteral("Fueber"));
    EXPECT_EQ(about.size(), QSize(700, 330));
    about.setTitleLine(QStringLiteral("Ringcast Server V" RINGCAST_VERSION));
    QStringList lines = about.textLines();
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[0], QStringLiteral("Zeile 1"));
    EXPECT_EQ(lines[6], QStringLiteral("Ringcast Server V" RINGCAST_VERSION));

    QUrl opened;
    about.setLinkOpener([&](const QUrl& u) { opened = u; });
    about.show();
    QTest::mouseClick(about.findChild<QLabel*>(QStringLiteral("Label1")), Qt::LeftButton);
    EXPECT_EQ(opened, QUrl(QStringLiteral("https://example.org/")));

    auto* close = about.findChild<QPushButton*>(QStringLiteral("Button1"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), QStringLiteral("Schließen"));
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

} // namespace
