// Kill -9 at random moments while the server's files are being rewritten: the settings (WriteSetting), the
// MSN list and the phone book (WriteLinesFile, as the options and editor windows save them) and the
// phone book index (PhoneBookIndex::rebuild, as `laden` writes it). After each kill every file must hold
// exactly its old or its new content: never missing, never partial.
//
// The writing child is a fork of this program that calls the same writers the windows call, without the
// windows around them; it saves two versions of everything by turns until it is killed, so before and after
// any save each file holds one of the two versions in full.
#include "server/phonebook.h"
#include "stage/settings.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ringcast::server;

constexpr int Rounds = 200;
constexpr int EntriesPerBook = 250;

struct Version {
    std::string host;
    std::vector<std::string> msns;
    std::vector<std::string> book;
};

Version makeVersion(int which) {
    Version v;
    v.host = which == 0 ? "192.168.10.255" : "10.77.0.255";
    for (int i = 0; i < 3 + which * 2; ++i)
        v.msns.push_back(std::to_string(4710 + i + which * 100));
    for (int i = 0; i < EntriesPerBook + which * 37; ++i)
        v.book.push_back(
            EntryLine({"49", std::to_string(30 + which), std::to_string(1000000 + i * 7 + which),
                       "Teilnehmer &#34;" + std::to_string(i) + "&#34; Version " + std::to_string(which)}));
    return v;
}

// A kill leaves the page cache as it is, so what decides the outcome is the order of create, write and
// rename, which is the same on tmpfs; there the fsync of every save costs nothing and 200 rounds stay short.
class ScratchDir {
public:
    ScratchDir() {
        std::string base =
            ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/ringcast-killwrite-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct Paths {
    std::string settings, msn, tel, lst;
    explicit Paths(const ScratchDir& dir)
        : settings(dir.file("Ringcast_Server.ini")), msn(dir.file("Ringcast_Server.msn")),
          tel(dir.file("Ringcast_Server.tel")), lst(dir.file("Ringcast_Server.lst")) {}
};

// One save of every file, in the order the program writes them.
// Runs in the writing child too, so a failed write ends the process instead of asserting there.
void writeAll(const Paths& p, const Version& v) {
    if (!stage::WriteSetting(p.settings, "optionen", "host", v.host))
        ::_exit(4);
    WriteLinesFile(p.msn, v.msns, true);
    WriteLinesFile(p.tel, v.book, true);
    PhoneBookIndex(p.lst).rebuild(v.book);
}

// The settings file with a few more keys around the one that changes.
void seedSettings(const std::string& path) {
    ASSERT_TRUE(stage::WriteSetting(path, "optionen", "port", "2727"));
    ASSERT_TRUE(stage::WriteSetting(path, "optionen", "host", "x"));
    ASSERT_TRUE(stage::WriteSetting(path, "optionen", "automatisch_aktivieren", "1"));
    ASSERT_TRUE(stage::WriteSetting(path, "Window->Form1", "Left", "120"));
    ASSERT_TRUE(stage::WriteSetting(path, "Window->Form1", "Top", "80"));
}

struct Contents {
    std::string settings, msn, tel, lst;
    bool operator==(const Contents&) const = default;
};

Contents readAll(const Paths& p) {
    return {testsupport::ReadWholeFile(p.settings), testsupport::ReadWholeFile(p.msn),
            testsupport::ReadWholeFile(p.tel), testsupport::ReadWholeFile(p.lst)};
}

// Saves versions[first], then the other one, and so on.
[[noreturn]] void writeUntilKilled(const Paths& p, const Version (&versions)[2], int first, int readyFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test that died
    char ready = 'r';
    if (::write(readyFd, &ready, 1) != 1)
        ::_exit(3);
    // Bounded anyway, in case no kill comes.
    for (int i = 0; i < 100000; ++i)
        writeAll(p, versions[(first + i) % 2]);
    ::_exit(2);
}

TEST(KillWrite, EveryFileIsOldOrNewAfterSigkill) {
    ScratchDir dir;
    const Paths paths(dir);
    const Version versions[2] = {makeVersion(0), makeVersion(1)};

    // The exact content of each file after a save of either version, and how long one save of all takes
    // (the median of a few, as the machine may be busy).
    seedSettings(paths.settings);
    writeAll(paths, versions[1]);
    const Contents contentOf1 = readAll(paths);
    writeAll(paths, versions[0]);
    const Contents contentOf0 = readAll(paths);
    std::vector<std::chrono::steady_clock::duration> saves;
    for (int i = 1; i <= 5; ++i) {
        auto started = std::chrono::steady_clock::now();
        writeAll(paths, versions[i % 2]);
        saves.push_back(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(readAll(paths), i % 2 ? contentOf1 : contentOf0)
            << "a save of the same values must give the same files";
    }
    std::sort(saves.begin(), saves.end());
    const auto cycle = saves[saves.size() / 2];

    // Kill moments spread over about two saves of everything from the moment the child runs, so that the
    // index, saved last, is replaced in some rounds and cut short in others.
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(cycle * 2).count() + 200;
    std::mt19937 random(20240309);
    std::uniform_int_distribution<long long> delayDraw(0, window);
    int saw0[4] = {}, saw1[4] = {}, leftTemporaries = 0;

    for (int round = 0; round < Rounds; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const long long delayUs = delayDraw(random);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            writeUntilKilled(paths, versions, round % 2, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        char ready = 0;
        ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
        ::close(pipeFds[0]);
        ::usleep(static_cast<useconds_t>(delayUs));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writing child ended before the kill (status " << status << ")";

        const std::string* names[4] = {&paths.settings, &paths.msn, &paths.tel, &paths.lst};
        const std::string Contents::*fields[4] = {&Contents::settings, &Contents::msn, &Contents::tel,
                                                  &Contents::lst};
        for (int f = 0; f < 4; ++f) {
            ASSERT_TRUE(std::filesystem::exists(*names[f])) << *names[f] << " missing after round " << round;
            const std::string now = testsupport::ReadWholeFile(*names[f]);
            const bool is0 = now == contentOf0.*fields[f];
            const bool is1 = now == contentOf1.*fields[f];
            ASSERT_TRUE(is0 || is1) << *names[f] << " is partial after round " << round << " (" << now.size()
                                    << " octets)";
            saw0[f] += is0;
            saw1[f] += is1;
            // A temporary file left by the kill is removed, so the next round counts only its own.
            leftTemporaries += ::unlink((*names[f] + "-").c_str()) == 0;
        }
    }

    std::printf("one save of all four files: %lld us; kill window %lld us; %d rounds\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(cycle).count()),
                static_cast<long long>(window), Rounds);
    const char* labels[4] = {"settings", "msn", "tel", "lst"};
    for (int f = 0; f < 4; ++f)
        std::printf("%-8s version 0: %3d  version 1: %3d\n", labels[f], saw0[f], saw1[f]);
    std::printf("temporary files left behind by a kill: %d\n", leftTemporaries);
    // A kill that never met a half-written temporary file would prove nothing.
    EXPECT_GT(leftTemporaries, 0);
}

} // namespace
