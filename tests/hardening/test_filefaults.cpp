// The server's files when they are not what they should be, met the way a user meets them: the real
// program started with a settings file that is a FIFO or a phone book that leads to /dev/zero, a phone
// book index that fails while a call is being looked up, and a phone book kept as symlinks to shared
// files, saved from the editor.
//
// Everything that may send a datagram runs in a private network namespace that this program enters
// before the first test.
#include "server/phonebook.h"
#include "server/serverfixture.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"
#include "support/privatenetwork.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace servertest;
using ringcast::server::TForm3;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;
namespace fs = std::filesystem;

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error = testsupport::EnterPrivateNetwork();
        if (!error.empty()) {
            // Never go on in the machine's own network.
            std::fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
            std::exit(1);
        }
    }
};
[[maybe_unused]] ::testing::Environment* const privateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// --- the real program -----------------------------------------------------------------------------------

// Ringcast_Server copied into a folder of its own (its files lie beside the program file), started
// offscreen with a HOME whose CAPI configuration points nowhere; standard error goes to a file.
class ServerProcess {
public:
    explicit ServerProcess(const testsupport::TempDir& dir)
        : m_folder(dir.path() / "server"), m_home(dir.path() / "home"), m_log(dir.file("server.log")) {
        fs::create_directories(m_folder);
        fs::create_directories(m_home);
        fs::copy_file(std::string(RINGCAST_BIN_DIR) + "/Ringcast_Server", m_folder / "Ringcast_Server");
        testsupport::WriteCapiConfig(m_home, 1);
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string file(const char* extension) const {
        return (m_folder / "Ringcast_Server.").string() + extension;
    }

    void start() {
        // Everything the child needs is made here: between fork and exec only async-signal-safe calls.
        const std::string program = (m_folder / "Ringcast_Server").string();
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "HOME=" + m_home.string()};
        for (const char* keep : {"PATH", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(keep))
                environment.push_back(std::string(keep) + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(log, 2) < 0)
                ::_exit(120);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(121);
        }
    }

    // Waits until standard error holds a line containing text; false after the time, or at once when the
    // server grows past MemoryLimitKb (it is then stopped before it takes the machine's memory).
    bool waitForLine(const std::string& text, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos)
                return true;
            if (!alive())
                return log().find(text) != std::string::npos;
            if (peakMemoryKb() > MemoryLimitKb) {
                m_peakKb = peakMemoryKb();
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool alive() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            m_status = status;
            return false;
        }
        return true;
    }

    static constexpr long MemoryLimitKb = 512 * 1024;

    // The largest resident memory the process has had, in kB (the last one seen when it is gone).
    long peakMemoryKb() const {
        if (m_pid <= 0)
            return m_peakKb;
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }

    std::string log() const { return ReadWholeFile(m_log); }
    std::string howItEnded() const {
        if (WIFSIGNALED(m_status))
            return "killed by signal " + std::to_string(WTERMSIG(m_status));
        return "exited with " + std::to_string(WEXITSTATUS(m_status));
    }

    void stop() {
        if (!alive())
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 30 && alive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (alive()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    fs::path m_folder;
    fs::path m_home;
    std::string m_log;
    pid_t m_pid = -1;
    int m_status = 0;
    long m_peakKb = 0;
};

struct BadFile {
    const char* what;
    // Puts the bad entry in place; returns the report the server must give on standard error.
    std::function<std::string(const ServerProcess&)> plant;
};

void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.what;
}

class ServerStartTest : public ::testing::TestWithParam<BadFile> {
protected:
    testsupport::TempDir dir;
};

TEST_P(ServerStartTest, ComesUpReportsTheFileAndStaysSmall) {
    const BadFile& c = GetParam();
    ServerProcess server(dir);
    const std::string report = c.plant(server);
    server.start();
    // Before the file module, the FIFO blocked the start for ever and /dev/zero was read until the
    // memory ran out: neither got as far as a report.
    const bool reported = server.waitForLine(report, std::chrono::seconds(10));
    const std::string log = server.log();
    ASSERT_TRUE(reported) << c.what << ": no report within 10 s (memory " << server.peakMemoryKb() / 1024
                          << " MB); standard error:\n"
                          << log;
    EXPECT_TRUE(server.alive()) << c.what << ": " << server.howItEnded() << "; standard error:\n" << log;
    EXPECT_NE(log.find("  Willkommen."), std::string::npos) << log;
    // Settle a moment: a reader still busy with /dev/zero would keep growing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server.alive()) << c.what << ": " << server.howItEnded() << "; standard error:\n"
                                << server.log();
    const long peakKb = server.peakMemoryKb();
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, ServerProcess::MemoryLimitKb)
        << c.what << ": the server grew to " << peakKb / 1024 << " MB";
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ServerStartTest,
    ::testing::Values(BadFile{"settings file is a FIFO",
                              [](const ServerProcess& s) {
                                  std::string ini = s.file("ini");
                                  EXPECT_EQ(::mkfifo(ini.c_str(), 0600), 0);
                                  return "! Die Datei \"" + ini +
                                         "\" konnte nicht gelesen werden: keine gewöhnliche Datei";
                              }},
                      BadFile{"phone book is a link to /dev/zero",
                              [](const ServerProcess& s) {
                                  fs::create_symlink("/dev/zero", s.file("tel"));
                                  return std::string("! Das Telefonbuch konnte nicht geöffnet werden.");
                              }}),
    [](const ::testing::TestParamInfo<BadFile>& p) {
        return std::string(p.param.what).find("FIFO") != std::string::npos ? std::string("SettingsFifo")
                                                                           : std::string("PhoneBookDevZero");
    });

// --- the phone book index during a call -----------------------------------------------------------------

class IndexDuringCallTest : public ServerTest {
protected:
    testsupport::DatagramReceiver receiver;
};

TEST_F(IndexDuringCallTest, ReadErrorFailsTheNotificationAndAMissingIndexDoesNot) {
    ASSERT_TRUE(receiver.bound());
    WriteWholeFile(tel(), "\"49\",\"177\",\"1234567\",\"Erika\"\r\n");
    auto form = makeForm();
    ASSERT_EQ(form->anrufer_suchen("+491771234567"), "Erika");

    // An index that opens but cannot be read: /proc/self/mem fails its first read with EIO. Taking that for
    // the end of the file would announce a known caller without a name.
    fs::remove(lst());
    fs::create_symlink("/proc/self/mem", lst());
    form->Sendetest1Click();
    EXPECT_EQ(afterBanner(*form).join(QLatin1Char('\n')).toStdString(), "! UDP-Kommunikationsfehler.");
    EXPECT_FALSE(receiver.receive(300)) << "a datagram went out after the lookup failed";

    // An index that cannot be opened is a caller without a name: the notification goes out.
    fs::remove(lst());
    form->Sendetest1Click();
    EXPECT_EQ(texts(*form).last().toStdString(), "Anruf auf 12345 von +491771234567.");
    std::optional<std::string> datagram = receiver.receive(2000);
    ASSERT_TRUE(datagram);
    stage::DatagramReading r = stage::ReadDatagram(*datagram);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.name, "");
}

// --- a phone book kept in shared files ------------------------------------------------------------------

TEST_F(ServerTest, EditorSavesThroughSymlinkedPhoneBookAndIndex) {
    // The phone book and its index are links to files in a shared folder; the index does not exist yet
    // (the link dangles until the first rebuild).
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    const std::string sharedTel = (shared / "buch.tel").string();
    const std::string sharedLst = (shared / "buch.lst").string();
    WriteWholeFile(sharedTel, "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    fs::create_symlink("shared/buch.tel", tel());
    fs::create_symlink(sharedLst, lst());

    auto form = makeForm();
    ASSERT_TRUE(isLink(lst())) << "the start-up rebuild replaced the index link";
    EXPECT_EQ(ReadWholeFile(sharedLst),
              ringcast::server::PhoneBookIndex::IndexContent({"\"49\",\"30\",\"555\",\"Berlin\""}));

    whileModal(
        [&] {
            TForm3& e = form->Form3();
            child<QLineEdit>(e, "land")->setText(QStringLiteral("49"));
            child<QLineEdit>(e, "vorwahl")->setText(QStringLiteral("40"));
            child<QLineEdit>(e, "rufnummer")->setText(QStringLiteral("777"));
            child<QLineEdit>(e, "anrufer")->setText(QStringLiteral("Hamburg"));
            QTest::mouseClick(child<QPushButton>(e, "AddButton"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(e, "OkButton"), Qt::LeftButton);
        },
        [&] { form->action(QStringLiteral("Bearbeiten1"))->trigger(); });

    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QStringLiteral("\n")).toStdString();
    EXPECT_TRUE(isLink(tel())) << "saving replaced the phone book link by a file";
    EXPECT_TRUE(isLink(lst())) << "the rebuild replaced the index link by a file";
    EXPECT_EQ(fs::read_symlink(tel()).string(), "shared/buch.tel");
    EXPECT_EQ(fs::read_symlink(lst()).string(), sharedLst);
    const std::vector<std::string> book = {"\"49\",\"30\",\"555\",\"Berlin\"",
                                           "\"49\",\"40\",\"777\",\"Hamburg\""};
    EXPECT_EQ(ReadWholeFile(sharedTel), book[0] + "\r\n" + book[1] + "\r\n");
    EXPECT_EQ(ReadWholeFile(sharedLst), ringcast::server::PhoneBookIndex::IndexContent(book));
    EXPECT_EQ(form->anrufer_suchen("040777"), "Hamburg");
    // No temporary left beside the links or the shared files.
    for (const fs::path& folder : {dir.path(), shared})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string().back(), '-') << entry.path();
}

} // namespace
