// Activation when the CAPI library cannot be used: the file is missing, CAPI is not installed (the box
// cannot be reached), or the box refuses the registration. The library's state is settled once per process,
// so every case runs in a child process of its own.
#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi/CpDLL.h"
#include "capi_fakes.h"
#include "support/loopback.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace capi;
using namespace capitest;

namespace {

int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// A box process that the child started; it ends with the child.
pid_t boxPid = -1;

[[noreturn]] void EndChild(int code) {
    if (boxPid > 0) {
        ::kill(boxPid, SIGKILL);
        ::waitpid(boxPid, nullptr, 0);
    }
    std::_Exit(code);
}

// In the child: reports a failed check and ends the child with code 1.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        std::fflush(stderr);
        EndChild(1);
    }
}

// Activates a fresh component and checks the refusal; ends the child with code 0 when all holds.
[[noreturn]] void ExpectRefusedActivation(std::uint32_t error, const std::string& errorString) {
    auto mainThread = std::make_shared<TestMainThread>();
    TCAPIISDN comp(CapiSeams{mainThread, std::make_shared<ManualTimerFactory>(), nullptr});
    std::vector<std::string> infos;
    comp.onCapiInfo = [&](TCAPIISDN&, const std::string& t) { infos.push_back(t); };
    const int threads = ThreadCount();
    Check(!comp.Activate(1), "Activate returns false");
    Check(comp.Error() == error,
          "Error is " + std::to_string(error) + ", not " + std::to_string(comp.Error()));
    Check(comp.ErrorString() == errorString,
          "ErrorString is \"" + errorString + "\", not \"" + comp.ErrorString() + "\"");
    Check(infos == std::vector<std::string>{"??" + errorString}, "one text: ??" + errorString);
    Check(comp.Capi() == nullptr, "no handler remains");
    Check(ThreadCount() == threads, "no thread was started");
    Check(mainThread->Pending() == 0, "nothing was handed over");
    EndChild(0);
}

void PointHomeAt(const testsupport::TempDir& home, int port) {
    testsupport::WriteCapiConfig(home.path(), port);
    ::setenv("HOME", home.path().c_str(), 1);
}

int ListeningSocket(int* port) {
    const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(0, 8);
    *port = listener.port;
    return listener.fd;
}

bool ReadFully(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A remote CAPI box, in a process of its own, that takes connections and answers every registration with
// an error.
void StartRefusingBox(int listenFd, std::uint16_t info) {
    boxPid = ::fork();
    if (boxPid != 0) {
        ::close(listenFd);
        return;
    }
    [listenFd, info] {
        for (;;) {
            const int c = ::accept(listenFd, nullptr, nullptr);
            if (c < 0)
                return;
            std::thread([c, info] {
                for (;;) {
                    std::uint8_t head[2];
                    if (!ReadFully(c, head, 2))
                        break;
                    const std::size_t length = static_cast<std::size_t>(head[0] << 8 | head[1]);
                    Bytes payload(length > 2 ? length - 2 : 0);
                    if (!ReadFully(c, payload.data(), payload.size()))
                        break;
                    if (payload.size() >= 6 && payload[4] == 0xF2 && payload[5] == 0xFF) {
                        const std::uint8_t answer[12] = {0,
                                                         12,
                                                         0,
                                                         0,
                                                         0,
                                                         0,
                                                         0xF3,
                                                         0xFF,
                                                         0,
                                                         0,
                                                         static_cast<std::uint8_t>(info),
                                                         static_cast<std::uint8_t>(info >> 8)};
                        [[maybe_unused]] ssize_t w = ::write(c, answer, sizeof answer);
                    }
                }
                ::close(c);
            }).detach();
        }
    }();
    std::_Exit(0);
}

class Unavailable : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST_F(Unavailable, LibraryFileMissingGives102) {
    EXPECT_EXIT(
        {
            RecordedBoxes boxes;
            TheCapiLibrary().SetFileName("libcapi20-nicht-da.so.3");
            ExpectRefusedActivation(102, "Datei \"libcapi20-nicht-da.so.3\" nicht gefunden.");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Unavailable, UnreachableBoxMeansNotInstalled103) {
    EXPECT_EXIT(
        {
            testsupport::TempDir home;
            int port = 0;
            const int fd = ListeningSocket(&port);
            Check(fd >= 0, "a free port");
            ::close(fd); // nobody listens there any more
            PointHomeAt(home, port);
            ExpectRefusedActivation(103, "CAPI 2.0 (32 Bit) nicht installiert.");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Unavailable, RefusedRegistrationGives200PlusInfo) {
    EXPECT_EXIT(
        {
            testsupport::TempDir home;
            int port = 0;
            const int fd = ListeningSocket(&port);
            Check(fd >= 0, "a listening socket");
            StartRefusingBox(fd, 0x1005);
            PointHomeAt(home, port);
            // The library closes the refused connection and reports a resource error of its own.
            ExpectRefusedActivation(200 + 0x1008, CapiInfoText(0x1008));
        },
        ::testing::ExitedWithCode(0), "");
}
