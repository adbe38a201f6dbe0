// The server's files when they are not what they should be, met the way a user meets them: a phone book
// index that fails while a call is being looked up.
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

} // namespace
