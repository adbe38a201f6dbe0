// The built Ringcast_Client program, started as its own process in this test's private network: datagrams
// from the stage library go to it by broadcast, and its log arrives on its standard error.
#include "clienttest.h"
#include "stage/version.h"

#include "journal/journal.h"

#include "stage/clock.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"
#include "support/logtext.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t Port = 2727;

// The user the program runs as when the test itself runs as root (root reads every file).
constexpr uid_t OtherUser = 65534;
const QStringList AsOtherUser = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups")};

// Whether a program can be started as OtherUser (root, and setpriv is there and allowed).
bool canRunAsOtherUser() {
    if (::geteuid() != 0)
        return false;
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), AsOtherUser + QStringList{QStringLiteral("true")});
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

class ProgramTest : public ::testing::Test {
protected:
    void startProgram(const std::vector<std::string>& settings) {
        std::string content;
        for (const std::string& line : settings)
            content += line + "\r\n";
        testsupport::WriteWholeFile(dir.file("Ringcast_Client.ini"), content);
        launch();
        ASSERT_TRUE(waitForLine("> System aktiviert.")) << errors.toStdString();
    }
    // Starts a copy of the program from the test's folder; as another user, the folder becomes that user's so
    // the program can keep its files there.
    void launch(bool asOtherUser = false) {
        std::filesystem::path program = folder() / "Ringcast_Client";
        std::filesystem::copy_file(std::filesystem::path(RINGCAST_BIN_DIR) / "Ringcast_Client", program);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", QString::fromStdString(folder().string()));
        env.remove("XDG_CONFIG_HOME");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setWorkingDirectory(QString::fromStdString(folder().string()));
        if (asOtherUser) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(folder()))
                ASSERT_EQ(::lchown(e.path().c_str(), OtherUser, OtherUser), 0) << e.path();
            ASSERT_EQ(::chown(folder().c_str(), OtherUser, OtherUser), 0);
            process.start(QStringLiteral("setpriv"),
                          AsOtherUser + QStringList{QString::fromStdString(program)});
        } else {
            process.start(QString::fromStdString(program.string()), {});
        }
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    std::filesystem::path folder() const { return std::filesystem::canonical(dir.path()); }
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    // Everything the program wrote to standard error so far, line by line, without the time stamps.
    QStringList lines() {
        errors += QString::fromUtf8(process.readAllStandardError());
        return testsupport::WithoutTimeStamps(errors.split(QLatin1Char('\n')));
    }
    bool waitForLine(const QString& text, qsizetype count = 1, int timeoutMs = 10000) {
        QElapsedTimer waited;
        waited.start();
        while (lines().count(text) < count) {
            if (process.state() == QProcess::NotRunning || waited.elapsed() > timeoutMs)
                return false;
            process.waitForReadyRead(200);
        }
        return true;
    }
    void broadcast(const std::string& bytes) {
        ASSERT_TRUE(clienttest::sendDatagram(bytes, Port, "255.255.255.255"));
    }

    testsupport::TempDir dir;
    QProcess process;
    QString errors;
};

TEST_F(ProgramTest, LogsAcceptedCallsDropsStaleOnesAndSurvivesHostileDatagrams) {
    startProgram({"[optionen]", "automatisch_aktivieren=1", "debug=1", "popup_aktivieren=0"});

    broadcast(stage::BuildDatagram("4711", "0301234567", "Sprache", "Erika Mustermann\\nFirma"));
    ASSERT_TRUE(waitForLine("Firma")) << errors.toStdString();
    QStringList log = lines();
    qsizetype call = log.indexOf("! ANRUF ! ANRUF ! ANRUF !");
    ASSERT_GE(call, 0);
    ASSERT_GE(log.size(), call + 9);
    EXPECT_TRUE(log.at(call + 2).startsWith("Anruf am 2")) << log.at(call + 2).toStdString();
    EXPECT_EQ(log.mid(call + 1, 8),
              QStringList({"", log.at(call + 2), "Anruf auf 4711", "Anruf von 0301234567", "Anruftyp Sprache",
                           "", "Erika Mustermann", "Firma"}));

    std::string stale;
    {
        testsupport::FixedClock past(stage::SystemLocalNow() - std::chrono::minutes(20));
        stale = stage::BuildDatagram("4711", "0309999999", "Sprache", "Veraltet");
    }
    broadcast(stale);
    ASSERT_TRUE(waitForLine("Token war fehlerhaft.")) << errors.toStdString();

    std::string breaks;
    for (int i = 0; i < 5000; ++i)
        breaks += "\\n";
    // One at a time, each until the program has dealt with it: big datagrams sent in a burst could overflow
    // the socket's receive queue, and a lost one would prove nothing here.
    const std::vector<std::string> hostile = {
        std::string(),
        std::string("garbage"),
        std::string(65000, '1'),
        std::string("\0\0\0", 3),
        stage::BuildDatagram("<b>", "<a href=\"x\">", "<img src=x>", std::string("<i>\0</i>", 8)),
        stage::BuildDatagram("1", "2", "3", breaks),
        stage::BuildDatagram("1", "2", "3", std::string(20000, 'x'))};
    for (const std::string& bytes : hostile) {
        QStringList before = lines();
        qsizetype handled = before.count("Token war fehlerhaft.") + before.count("! ANRUF ! ANRUF ! ANRUF !");
        broadcast(bytes);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                process.waitForReadyRead(50);
                QStringList now = lines();
                return now.count("Token war fehlerhaft.") + now.count("! ANRUF ! ANRUF ! ANRUF !") > handled;
            },
            10000))
            << bytes.size();
    }
    broadcast(stage::BuildDatagram("4711", "0307777777", "Sprache", "Zum Schluss"));
    ASSERT_TRUE(waitForLine("Zum Schluss")) << errors.toStdString();
    log = lines();
    EXPECT_EQ(log.count("! ANRUF ! ANRUF ! ANRUF !"), 5) << log.filter("Anruf von").join(" | ").toStdString();
    EXPECT_FALSE(log.contains("Anruf von 0309999999"));
    EXPECT_TRUE(log.contains("Anruf von <a href=\"x\">"));
    EXPECT_EQ(process.state(), QProcess::Running);
}

// Resident memory of a running process in kB, from /proc.
long residentKb(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(ProgramTest, MemoryStaysFlatOverHundredsOfCalls) {
    // Each call changes the tray's count of missed calls; nothing of it may pile up.
    startProgram({"[optionen]", "automatisch_aktivieren=1", "popup_aktivieren=0"});
    // Ten at a time (few enough for the socket's queue), each ten until the program has logged the last one.
    auto calls = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            broadcast(stage::BuildDatagram("4711", "0301" + std::to_string(i), "Sprache", "Anrufer"));
            if (i % 10 == 9) {
                ASSERT_TRUE(waitForLine("Anruf von 0301" + QString::number(i))) << i;
            }
        }
    };
    calls(0, 30);
    const long before = residentKb(process.processId());
    calls(30, 330);
    const long after = residentKb(process.processId());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 3 * 1024) << before << " kB after 30 calls, " << after << " kB after 330";
}

TEST_F(ProgramTest, PopupsThatCloseThemselvesHoldBackTheNextCall) {
    startProgram({"[optionen]", "automatisch_aktivieren=1", "popup_aktivieren=1", "popups_schliessen=1",
                  "popups_timeout=1"});
    QElapsedTimer clock;
    clock.start();
    broadcast(stage::BuildDatagram("1", "0301111111", "", "Erster"));
    broadcast(stage::BuildDatagram("2", "0302222222", "", "Zweiter"));
    ASSERT_TRUE(waitForLine("Erster")) << errors.toStdString();
    qint64 first = clock.elapsed();
    ASSERT_TRUE(waitForLine("Zweiter")) << errors.toStdString();
    qint64 second = clock.elapsed();
    // The second call is handled only after the first popup has counted down its second.
    EXPECT_GE(second - first, 500);
    QStringList log = lines();
    EXPECT_LT(log.indexOf("Anruf von 0301111111"), log.indexOf("Anruf von 0302222222"));
    EXPECT_EQ(process.state(), QProcess::Running);
}

// ---- a call list that cannot be used ----

struct BadJournalCase {
    const char* what;
    bool asOtherUser;   // root writes to a read-only file, so that case runs the program as another user
    const char* report; // how the one "! " line starts after the file's name
};
void PrintTo(const BadJournalCase& c, std::ostream* out) {
    *out << c.what;
}

class BadJournal : public ProgramTest, public ::testing::WithParamInterface<BadJournalCase> {};

// The client says once why it keeps no call list and goes on announcing calls.
TEST_P(BadJournal, IsSaidOnceAndCallsAreStillAnnounced) {
    const BadJournalCase& c = GetParam();
    if (c.asOtherUser && !canRunAsOtherUser())
        GTEST_SKIP() << "cannot start the program as another user here";
    const std::string db = (folder() / "Ringcast_Client.db").string();
    std::string content;
    if (c.asOtherUser) {
        // A real journal, from an earlier run, that the user may no longer change.
        std::unique_ptr<journal::Journal> earlier = journal::Journal::Open(db).journal;
        ASSERT_NE(earlier, nullptr);
        earlier.reset();
        ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    } else {
        for (int i = 0; i < 4096; ++i)
            content += static_cast<char>((i * 7919 + 13) % 251);
        testsupport::WriteWholeFile(db, content);
    }
    testsupport::WriteWholeFile((folder() / "Ringcast_Client.ini").string(),
                                "[optionen]\r\nautomatisch_aktivieren=1\r\npopup_aktivieren=0\r\n");
    launch(c.asOtherUser);
    ASSERT_TRUE(waitForLine("> System aktiviert.")) << errors.toStdString();

    broadcast(stage::BuildDatagram("4711", "0301234567", "Sprache", "Trotzdem gemeldet"));
    ASSERT_TRUE(waitForLine("Trotzdem gemeldet")) << errors.toStdString();
    broadcast(stage::BuildDatagram("4711", "0307654321", "Sprache", "Noch einer"));
    ASSERT_TRUE(waitForLine("Noch einer")) << errors.toStdString();

    const QString start = QStringLiteral("! ") + QString::fromUtf8(c.report).arg(QString::fromStdString(db));
    QStringList problems = lines().filter(QRegularExpression(QStringLiteral("^! ")));
    problems.removeAll(QStringLiteral("! ANRUF ! ANRUF ! ANRUF !"));
    ASSERT_EQ(problems.size(), 1) << errors.toStdString();
    EXPECT_TRUE(problems.first().startsWith(start)) << problems.first().toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
    if (!c.asOtherUser) {
        EXPECT_EQ(testsupport::ReadWholeFile(db), content) << "the file is left as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadJournal,
    ::testing::Values(BadJournalCase{"corrupt", false, "Die Datei \"%1\" ist keine Anrufliste"},
                      BadJournalCase{"readonly", true, "Die Anrufliste \"%1\" ist schreibgeschützt: "}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- a settings file that exists but cannot be read ----

struct UnreadableCase {
    const char* what;
    bool asOtherUser; // mode 000 keeps only a user other than root out
    const char* reason;
};
void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.what;
}

class UnreadableSettings : public ProgramTest, public ::testing::WithParamInterface<UnreadableCase> {};

// The program comes up with the defaults, says once which file it cannot read, and leaves that file alone.
TEST_P(UnreadableSettings, AreReportedOnceAndTheClientComesUpWithTheDefaults) {
    const UnreadableCase& c = GetParam();
    if (c.asOtherUser && !canRunAsOtherUser())
        GTEST_SKIP() << "cannot start the program as another user here";
    const std::string settings = (folder() / "Ringcast_Client.ini").string();
    if (c.asOtherUser) {
        testsupport::WriteWholeFile(settings, "[optionen]\r\nautomatisch_aktivieren=1\r\n");
        ASSERT_EQ(::chmod(settings.c_str(), 0), 0);
    } else {
        std::filesystem::create_directory(settings);
        testsupport::WriteWholeFile(settings + "/inhalt", "bleibt");
    }
    launch(c.asOtherUser);

    const QString report = QStringLiteral("Die Datei \"") + QString::fromStdString(settings) +
                           QStringLiteral("\" konnte nicht gelesen werden: ") + QString::fromLatin1(c.reason);
    ASSERT_TRUE(waitForLine(QStringLiteral("! ") + report)) << errors.toStdString();
    process.waitForReadyRead(1000);
    EXPECT_EQ(process.state(), QProcess::Running) << errors.toStdString();

    QStringList log = lines();
    ASSERT_GE(log.size(), 9) << errors.toStdString();
    EXPECT_EQ(log.at(1), QStringLiteral("  Ringcast Client V" RINGCAST_VERSION));
    EXPECT_EQ(log.at(8), QStringLiteral("! ") + report) << "right below the banner";
    EXPECT_EQ(log.count(QStringLiteral("! ") + report), 1) << errors.toStdString();
    // Without a display the message box is a line on standard error.
    EXPECT_EQ(errors.count(QStringLiteral("Ringcast_Client: ") + report), 1) << errors.toStdString();
    // Defaults: no automatic activation, whatever the unreadable file may hold.
    EXPECT_FALSE(log.contains(QStringLiteral("> System aktiviert."))) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("terminate called")));

    // Stopped like a service, the client ends as if its window were closed. Saving the window's position
    // then fails on the unreadable file, which is said, and the file is left as it was.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    log = lines();
    const qsizetype stopped = log.indexOf(QStringLiteral("> Beendet durch Signal SIGTERM."));
    ASSERT_GE(stopped, 0) << errors.toStdString();
    EXPECT_EQ(log.mid(stopped + 1), QStringList{QStringLiteral("! ") + report}) << errors.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    if (c.asOtherUser) {
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0u);
        EXPECT_EQ(testsupport::ReadWholeFile(settings), "[optionen]\r\nautomatisch_aktivieren=1\r\n");
    } else {
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(testsupport::ReadWholeFile(settings + "/inhalt"), "bleibt");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableSettings,
                         ::testing::Values(UnreadableCase{"folder", false, "Is a directory"},
                                           UnreadableCase{"mode000", true, "Permission denied"}),
                         [](const auto& p) { return std::string(p.param.what); });

} // namespace

namespace {

// The program with its standard error on a pipe that this test does not read until it says so, as when the
// program is started by something that stopped reading its output. Standard output goes nowhere.
class StalledProgram {
public:
    StalledProgram(const testsupport::TempDir& dir, const std::vector<std::string>& settings) {
        std::filesystem::path program = dir.path() / "Ringcast_Client";
        std::filesystem::copy_file(std::filesystem::path(RINGCAST_BIN_DIR) / "Ringcast_Client", program);
        m_settings = dir.file("Ringcast_Client.ini");
        std::string content;
        for (const std::string& line : settings)
            content += line + "\r\n";
        testsupport::WriteWholeFile(m_settings, content);

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read = ends[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
                env.emplace_back(*e);
        env.emplace_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    ~StalledProgram() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_read >= 0)
            ::close(m_read);
    }
    bool started() const { return m_pid > 0 && m_read >= 0; }
    bool running() { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // Whether the popup has stored its position since forgetPopupPosition(); it does so on closing, the
    // top edge last.
    bool popupPositionStored() const {
        std::string content = testsupport::ReadWholeFile(m_settings);
        std::size_t section = content.find("[Window->Form3]");
        return section != std::string::npos && content.find("CoordY=", section) != std::string::npos;
    }
    // Takes the popup's position out of the settings file (the program writes it only on closing a popup).
    void forgetPopupPosition() const {
        std::istringstream in(testsupport::ReadWholeFile(m_settings));
        std::string kept, line;
        bool skipping = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[')
                skipping = line.rfind("[Window->Form3]", 0) == 0;
            if (!skipping)
                kept += line + "\n";
        }
        testsupport::WriteWholeFile(m_settings, kept);
    }

    // Reads the pipe until text has come or the time is up; everything read stays in output().
    bool readUntil(const std::string& text, int timeoutMs) {
        QElapsedTimer waited;
        waited.start();
        char buffer[65536];
        while (m_output.find(text) == std::string::npos) {
            if (waited.elapsed() > timeoutMs)
                return false;
            pollfd ready{m_read, POLLIN, 0};
            if (::poll(&ready, 1, 50) == 1) {
                ssize_t n = ::read(m_read, buffer, sizeof buffer);
                if (n > 0)
                    m_output.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0)
                    return false; // the program has gone
            }
        }
        return true;
    }
    const std::string& output() const { return m_output; }

private:
    pid_t m_pid = -1;
    int m_read = -1;
    std::string m_settings;
    std::string m_output;
};

// Nobody reads the program's standard error any more: the pipe fills up, and the program must still handle
// calls and show popups, dropping the echo lines that find no room and counting them once the reader is
// back.
TEST(ProgramWithStalledStandardError, GoesOnWorkingAndCountsTheLinesItDropped) {
    testsupport::TempDir dir;
    StalledProgram program(dir, {"[optionen]", "automatisch_aktivieren=1", "popup_aktivieren=1",
                                 "popups_schliessen=1", "popups_timeout=1"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.readUntil("> System aktiviert.", 10000)) << program.output();
    const std::size_t before = program.output().size();

    // From here on nobody reads. A name of 7,000 lines logs about 150 kB, more than a pipe holds, before
    // its popup opens; three of them are more than the pipe and the program's own backlog hold together.
    std::string lines;
    for (int i = 0; i < 7000; ++i)
        lines += "a\\n";
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        program.forgetPopupPosition();
        ASSERT_TRUE(
            clienttest::sendDatagram(stage::BuildDatagram("4711", std::to_string(call), "", lines), Port));
        // The popup closes itself after a second and stores its position on closing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return program.popupPositionStored(); }, 30000))
            << "the program stopped working while its standard error was full";
    }
    ASSERT_TRUE(program.running());

    // The reader is back: what waited comes out, then the count of what was dropped.
    ASSERT_TRUE(program.readUntil(" Zeilen der Ausgabe verworfen.", 20000)) << program.output().substr(
        program.output().size() - std::min<std::size_t>(program.output().size(), 500));
    QRegularExpressionMatch report =
        QRegularExpression(QStringLiteral("\\] ! (\\d+) Zeilen der Ausgabe verworfen\\.\n"))
            .match(QString::fromStdString(program.output().substr(before)));
    ASSERT_TRUE(report.hasMatch());
    // At least what did not fit into the pipe and the backlog.
    EXPECT_GT(report.captured(1).toLongLong() * 21, 3 * 7000 * 21 - 65536 - 262144);

    // And the echo works as before.
    ASSERT_TRUE(clienttest::sendDatagram(stage::BuildDatagram("4711", "0307654321", "", "Wieder da"), Port));
    EXPECT_TRUE(program.readUntil("] Wieder da\n", 20000));
    EXPECT_TRUE(program.running());
}

} // namespace
