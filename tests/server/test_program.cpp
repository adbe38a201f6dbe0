// The built Ringcast_Server program, started as its own process (off screen, in this test's private
// network) from a program folder of its own; its log and its message boxes arrive on its standard error.
#include "stage/text.h"
#include "stage/version.h"
#include "support/logtext.h"
#include "support/tempdir.h"
#include "support/testmain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// The user the program runs as when the test itself runs as root (root reads every file).
constexpr uid_t OtherUser = 65534;

// Whether the program can be started as OtherUser (root, and setpriv is there and allowed).
bool canRunAsOtherUser() {
    if (::geteuid() != 0)
        return false;
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                            QStringLiteral("--clear-groups"), QStringLiteral("true")});
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

class ServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::canonical(dir.path());
        program = folder / "Ringcast_Server";
        fs::copy_file(fs::path(RINGCAST_BIN_DIR) / "Ringcast_Server", program);
    }
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        // Whatever the test took away, the folder must go again.
        std::error_code ec;
        fs::permissions(settings(), fs::perms::owner_all, fs::perm_options::add, ec);
    }

    std::string settings() const { return (folder / "Ringcast_Server.ini").string(); }
    std::string file(const char* name) const { return (folder / name).string(); }

    // Starts the program; as another user, the folder becomes that user's so the program can keep its files.
    void start(bool asOtherUser = false) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), QString::fromStdString(folder.string()));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setWorkingDirectory(QString::fromStdString(folder.string()));
        const QString exe = QString::fromStdString(program.string());
        if (asOtherUser) {
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
                ASSERT_EQ(::lchown(e.path().c_str(), OtherUser, OtherUser), 0) << e.path();
            ASSERT_EQ(::chown(folder.c_str(), OtherUser, OtherUser), 0);
            process.start(QStringLiteral("setpriv"),
                          {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups"), exe});
        } else {
            process.start(exe, {});
        }
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Everything the program wrote to standard error so far.
    QStringList errorLines() {
        errors += QString::fromUtf8(process.readAllStandardError());
        return errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The log lines so far, without their time stamps.
    QStringList logTexts() { return testsupport::WithoutTimeStamps(errorLines()); }
    bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (process.state() == QProcess::NotRunning || waited.elapsed() > timeoutMs)
                return false;
            process.waitForReadyRead(100);
        }
        return true;
    }
    bool waitForLog(const QString& text, int timeoutMs = 10000) {
        return waitFor([&] { return logTexts().contains(text); }, timeoutMs);
    }
    // Ends the program through SIGTERM and waits for it.
    void terminate() {
        process.terminate();
        ASSERT_TRUE(process.waitForFinished(10000));
        errorLines();
    }

    testsupport::TempDir dir;
    fs::path folder;
    fs::path program;
    QProcess process;
    QString errors;
};

// ---- a settings file that exists but cannot be read ----

struct UnreadableCase {
    const char* what;
    bool asOtherUser; // mode 000 keeps only a user other than root out
    const char* reason;
};
void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.what;
}

class UnreadableSettings : public ServerProgram, public ::testing::WithParamInterface<UnreadableCase> {};

// The program comes up with the defaults, says once which file it cannot read, and leaves that file alone.
TEST_P(UnreadableSettings, AreReportedOnceAndTheServerComesUpWithTheDefaults) {
    const UnreadableCase& c = GetParam();
    if (c.asOtherUser && !canRunAsOtherUser())
        GTEST_SKIP() << "cannot start the program as another user here";
    WriteWholeFile(file("Ringcast_Server.tel"), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    if (c.asOtherUser) {
        WriteWholeFile(settings(), "[optionen]\r\nautomatisch_aktivieren=1\r\n");
        ASSERT_EQ(::chmod(settings().c_str(), 0), 0);
    } else {
        fs::create_directory(settings());
        WriteWholeFile(settings() + "/inhalt", "bleibt");
    }
    start(c.asOtherUser);

    const QString report = QStringLiteral("Die Datei \"") + QString::fromStdString(settings()) +
                           QStringLiteral("\" konnte nicht gelesen werden: ") + QString::fromLatin1(c.reason);
    ASSERT_TRUE(waitForLog(QStringLiteral("! ") + report)) << errors.toStdString();
    // The start-up went on past the settings: the phone book was loaded and its index written.
    ASSERT_TRUE(waitFor([&] {
        return ReadWholeFile(file("Ringcast_Server.lst")).find("4930555=Berlin") == 0;
    })) << errors.toStdString();
    process.waitForReadyRead(500);
    EXPECT_EQ(process.state(), QProcess::Running) << errors.toStdString();

    QStringList log = logTexts();
    ASSERT_GE(log.size(), 9) << errors.toStdString();
    EXPECT_EQ(log.at(1), QStringLiteral("  Ringcast Server V" RINGCAST_VERSION));
    EXPECT_EQ(log.at(8), QStringLiteral("! ") + report) << "right below the banner";
    EXPECT_EQ(log.count(QStringLiteral("! ") + report), 1) << errors.toStdString();
    // Without a display the message box is a line on standard error.
    EXPECT_EQ(errorLines().count(QStringLiteral("Ringcast_Server: ") + report), 1) << errors.toStdString();
    // Defaults: no automatic activation, whatever the unreadable file may hold.
    EXPECT_TRUE(log.filter(QStringLiteral("CAPI")).isEmpty()) << errors.toStdString();
    EXPECT_EQ(errors.count(QStringLiteral("terminate called")), 0);

    // Stopped like a service, the server ends as if its window were closed. Saving the window's position
    // then fails on the unreadable file, which is said, and the file is left as it was.
    terminate();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    log = logTexts();
    const qsizetype stopped = log.indexOf(QStringLiteral("> Beendet durch Signal SIGTERM."));
    ASSERT_GE(stopped, 0) << errors.toStdString();
    // WriteSetting refuses to replace a file it cannot read and says why.
    EXPECT_EQ(log.mid(stopped + 1), QStringList{QStringLiteral("! ") + report}) << errors.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(settings().c_str(), &info), 0);
    if (c.asOtherUser) {
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0u);
        EXPECT_EQ(ReadWholeFile(settings()), "[optionen]\r\nautomatisch_aktivieren=1\r\n");
    } else {
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(ReadWholeFile(settings() + "/inhalt"), "bleibt");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableSettings,
                         ::testing::Values(UnreadableCase{"folder", false, "Is a directory"},
                                           UnreadableCase{"mode000", true, "Permission denied"}),
                         [](const auto& p) { return std::string(p.param.what); });

} // namespace

// The program runs in the private network that the shared main entered; QProcess needs the application
// object.
int testsupport::RunTests(int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
