// The handler on a CAPI library that lacks libcapi20's descriptor extension (capi20_fileno): a stand-in that
// passes the ten standard operations on to the real libcapi20.so.3, which talks to a remote box inside this
// test (fakeremotebox.h). Messages still arrive, and a stop whose wake-up is never confirmed keeps to its
// bound. A program of its own because the library is loaded once per process; it runs in a private network
// namespace.
#include "capi/CpDLL.h"
#include "capi/CpHand.h"

#include "capi_fakes.h"
#include "fakeremotebox.h"
#include "support/capiboxes.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace capi;
using namespace capitest;

namespace {

FakeRemoteBox* box = nullptr;

TEST(HandlerWithoutDescriptorExtension, MessagesArriveAndTheStopKeepsToItsBound) {
    testsupport::RecordedCapiBoxes boxes;
    auto mainThread = std::make_shared<TestMainThread>();
    auto capi = std::make_unique<TCapi>(2, 7, 1024, nullptr, mainThread);
    ASSERT_TRUE(capi->Registered) << capi->GetErrorText();
    CapiLibrary& library = TheCapiLibrary();
    ASSERT_EQ(library.FileName(), CAPI20_NOFILENO);
    EXPECT_TRUE(library.IsBound(CapiLibrary::OpWaitForSignal));
    EXPECT_FALSE(library.IsBound(CapiLibrary::OpFileno));
    EXPECT_EQ(library.Fileno(capi->ApplID), -1);

    std::vector<std::uint16_t> seen;
    capi->OnMessage = [&](TConnection*, TCapiMessage& msg, bool&) {
        seen.push_back(msg.Header.GetCommand());
    };
    ASSERT_TRUE(box->SendToApplication(Conf(0x0581, 1, 0)));
    ASSERT_TRUE(mainThread->RunUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x0581}));

    // The box never confirms the stop's wake-up LISTEN_REQ. Let the pump go back to its wait first (it has
    // nothing to tell when it does).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    capi->StopTimeout = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    capi.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1000 - 250)); // it did wait for the confirmation
    EXPECT_LT(took, std::chrono::milliseconds(1000 + 50));
    EXPECT_TRUE(box->WaitForApplicationClosed());
    EXPECT_TRUE(boxes.texts().empty());
}

} // namespace

int main(int argc, char** argv) {
    // The stand-in library without capi20_fileno, chosen before any test loads a library.
    TheCapiLibrary().SetFileName(CAPI20_NOFILENO);
    return RunTestsWithFakeBox(argc, argv, box);
}
