// The library binding against the real libcapi20.so.3 with no CAPI reachable, and with files that cannot be
// loaded. libcapi20 reads its configuration once per process, so this program points it (through HOME) at a
// remote box on a port where nothing listens, inside a private network namespace.
#include "capi/CpDLL.h"
#include "support/capiboxes.h"
#include "support/loopback.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace capi;

namespace {

// Not owned: points to the directory object in main, which is set before the tests run and
// outlives them.
testsupport::TempDir* home = nullptr;

// A loopback port that nothing listens on.
int ClosedLoopbackPort() {
    const std::uint16_t port = testsupport::FreeLoopbackPort();
    // Turns the helper's 0 into -1; main refuses to start the tests for either.
    return port == 0 ? -1 : port;
}

TEST(CapiLibraryStateText, TextsNameTheFileTried) {
    // Load is not called here: StateText takes the state as an argument, so each wording can be
    // checked on a fresh object. Numbers outside 0 to 3 give an empty text.
    CapiLibrary lib;
    EXPECT_EQ(lib.State(), CapiStateNotLoaded);
    EXPECT_EQ(lib.FileName(), "libcapi20.so.3");
    EXPECT_EQ(lib.StateText(0), "CAPI 2.0 (32 Bit) installiert");
    EXPECT_EQ(lib.StateText(1), "libcapi20.so.3 noch nicht geladen.");
    EXPECT_EQ(lib.StateText(2), "Datei \"libcapi20.so.3\" nicht gefunden.");
    EXPECT_EQ(lib.StateText(3), "CAPI 2.0 (32 Bit) nicht installiert.");
    EXPECT_EQ(lib.StateText(4), "");
    EXPECT_EQ(lib.StateText(-1), "");
    lib.SetFileName("/opt/capi/libcapi20.so.3");
    EXPECT_EQ(lib.StateText(1), "/opt/capi/libcapi20.so.3 noch nicht geladen.");
    EXPECT_EQ(lib.StateText(2), "Datei \"/opt/capi/libcapi20.so.3\" nicht gefunden.");
}

TEST(CapiLibrary, EntryPointNamesComeFromOneTable) {
    const char* expected[] = {"capi20_isinstalled",
                              "capi20_get_manufacturer",
                              "capi20_get_serial_number",
                              "capi20_get_version",
                              "capi20_get_profile",
                              "capi20_register",
                              "capi20_release",
                              "capi20_put_message",
                              "capi20_get_message",
                              "capi20_waitformessage",
                              "capi20_fileno"};
    // Ties the list to the enumeration: with an operation more or less the build stops, instead of
    // the loop reading past the array or skipping a name.
    static_assert(std::size(expected) == CapiLibrary::OperationCount);
    for (int op = 0; op < CapiLibrary::OperationCount; ++op) {
        EXPECT_STREQ(CapiLibrary::EntryPointName(static_cast<CapiLibrary::Operation>(op)), expected[op]);
    }
}

// Calls the operations on a library whose load failed or found no CAPI entry points. Each has to
// answer with an error value instead of calling through an unset pointer. Installed and Register
// answer with a different code than the calls that need an application number, and Fileno with -1.
void ExpectNothingBound(CapiLibrary& lib) {
    for (int op = 0; op < CapiLibrary::OperationCount; ++op) {
        EXPECT_FALSE(lib.IsBound(static_cast<CapiLibrary::Operation>(op))) << op;
    }
    // A marker value: a refused Register must leave the caller's variable as it was.
    std::uint32_t appl = 99;
    EXPECT_EQ(lib.Installed(), CapiNotInstalledInfo);
    EXPECT_EQ(lib.Register(3072, 2, 7, 1024, &appl), CapiNotInstalledInfo);
    EXPECT_EQ(appl, 99u);
    std::uint8_t* message = nullptr;
    EXPECT_EQ(lib.GetMessage(1, &message), CapiMsgNotInstalledInfo);
    EXPECT_EQ(lib.WaitForSignal(1), CapiMsgNotInstalledInfo);
    EXPECT_EQ(lib.WaitForSignal(1, std::chrono::milliseconds(10)), CapiMsgNotInstalledInfo);
    EXPECT_EQ(lib.Fileno(1), -1);
    // A well-formed message, low octet first: length 12, application 1, command 0x83 with
    // subcommand 0x83, message number 0 and a four-octet address of 1.
    const std::uint8_t msg[12] = {12, 0, 1, 0, 0x83, 0x83, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(lib.PutMessage(1, msg), CapiMsgNotInstalledInfo);
    EXPECT_EQ(lib.Release(1), CapiMsgNotInstalledInfo);
}

TEST(CapiLibrary, MissingFileGivesStateTwoTextAndBox) {
    testsupport::RecordedCapiBoxes boxes;
    CapiLibrary lib;
    // Nothing creates the directory kein-capi, so opening the file has to fail.
    const std::string missing = home->file("kein-capi/libcapi20.so.3");
    lib.SetFileName(missing);
    lib.Load();
    EXPECT_EQ(lib.State(), CapiStateFileNotFound);
    EXPECT_EQ(lib.StateText(lib.State()), "Datei \"" + missing + "\" nicht gefunden.");
    // ASSERT, because the lines below index the first box.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].icon, CapiBoxIcon::Error);
    // The loader's own reason is in the box.
    EXPECT_NE(boxes.boxes()[0].text.find(missing + ": cannot open shared object file"), std::string::npos)
        << boxes.boxes()[0].text;
    ExpectNothingBound(lib);
    // The first attempt settles the state: no second try, no second box.
    lib.Load();
    EXPECT_EQ(lib.State(), CapiStateFileNotFound);
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST(CapiLibrary, FileThatIsNoLibraryGivesStateTwo) {
    testsupport::RecordedCapiBoxes boxes;
    const std::string bogus = home->file("libbogus.so.3");
    // The file exists but its content is no shared object, so the loader refuses it. This ends in
    // the same state as a missing file.
    testsupport::WriteWholeFile(bogus, "not a shared object");
    CapiLibrary lib;
    lib.SetFileName(bogus);
    lib.Load();
    EXPECT_EQ(lib.State(), CapiStateFileNotFound);
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_NE(boxes.texts()[0].find(bogus), std::string::npos);
    ExpectNothingBound(lib);
}

TEST(CapiLibrary, LibraryWithoutTheInstalledCheckCountsAsNotInstalled) {
    testsupport::RecordedCapiBoxes boxes;
    CapiLibrary lib;
    // A bare name without a slash, so the loader looks for it in its own search path.
    lib.SetFileName("libm.so.6"); // loads fine, but is no CAPI library
    lib.Load();
    EXPECT_EQ(lib.State(), CapiStateNotInstalled);
    // Unlike a file that cannot be loaded, this state is reached without showing a box.
    EXPECT_TRUE(boxes.texts().empty());
    ExpectNothingBound(lib);
}

// The one test here that uses the process-wide library behind the free functions. The others work
// on their own CapiLibrary objects, which is why this one can still expect "not loaded" at its
// start.
TEST(CapiLibrary, NoCapiReachableGivesStateThree) {
    testsupport::RecordedCapiBoxes boxes;
    EXPECT_EQ(CapiLibraryState(), CapiStateNotLoaded);
    EXPECT_EQ(CapiLibraryStateText(CapiLibraryState()), "libcapi20.so.3 noch nicht geladen.");
    LoadCapiLibrary();
    EXPECT_EQ(CapiLibraryState(), CapiStateNotInstalled);
    EXPECT_EQ(CapiLibraryStateText(CapiLibraryState()), "CAPI 2.0 (32 Bit) nicht installiert.");
    EXPECT_TRUE(boxes.texts().empty());
    CapiLibrary& lib = TheCapiLibrary();
    // Only the installed check was bound; the other nine stay unbound and answer "not installed".
    EXPECT_TRUE(lib.IsBound(CapiLibrary::OpInstalled));
    // The real function runs here and reports an error, since nothing listens on the configured
    // port.
    EXPECT_NE(lib.Installed(), 0u);
    // Relies on OpInstalled being the first enumerator and OpGetManufacturer the second, as in the
    // name table above.
    for (int op = CapiLibrary::OpGetManufacturer; op < CapiLibrary::OperationCount; ++op) {
        EXPECT_FALSE(lib.IsBound(static_cast<CapiLibrary::Operation>(op))) << op;
    }
    std::uint32_t appl = 0;
    EXPECT_EQ(lib.Register(3072, 2, 7, 1024, &appl), CapiNotInstalledInfo);
    // A second load must leave the settled state alone.
    LoadCapiLibrary();
    EXPECT_EQ(CapiLibraryState(), CapiStateNotInstalled);
}

} // namespace

// The order matters. The network namespace is entered before the port is picked, because a port
// found free outside says nothing about the one inside. The configuration and HOME have to be in
// place before a test loads libcapi20, which would not notice a later change.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without a namespace the test still only touches a loopback port that the kernel just handed out.
    testsupport::EnterPrivateNetworkOrLoopback();
    testsupport::TempDir dir;
    home = &dir;
    const int port = ClosedLoopbackPort();
    if (port <= 0) {
        std::fprintf(stderr, "cannot find a free loopback port\n");
        return 1;
    }
    testsupport::WriteCapiConfig(dir.path(), port);
    // The last argument 1 replaces a HOME that is already set; otherwise the user's own
    // configuration could be read.
    setenv("HOME", dir.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
