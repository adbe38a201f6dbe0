// Bytes no library would send: the box answers what it can, drops what breaks the framing, and goes on
// serving a well-behaved application through libcapi20 afterwards.
#include "capiapp.h"
#include "rawclient.h"
#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using linesim::Bytes;
using linesimtest::RawClient;
using namespace std::chrono_literals;

TEST(Malformed, BoxSurvivesGarbageAndServesTheNextApplication) {
    testsupport::LineSimulatorProcess box;
    ASSERT_TRUE(box.running());

    // Registration answers by hand: the exact refusal for small blocks, then a good one.
    {
        RawClient small(box.capiPort());
        ASSERT_TRUE(small.sendFrame(linesimtest::registrationPayload(100)));
        const auto answer = small.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Bytes{0, 0, 0, 0, 0xF3, 0xFF, 0, 0, 0x02, 0x10}));
        EXPECT_TRUE(small.closedByPeer()) << "a refused connection is closed";
    }

    std::mt19937 random(4711);
    auto randomBytes = [&random](std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        return b;
    };

    // Unregistered connections sending random frames, truncated frames and impossible lengths.
    for (int i = 0; i < 30; ++i) {
        RawClient c(box.capiPort());
        ASSERT_TRUE(c.connected());
        switch (i % 3) {
        case 0:
            c.sendFrame(
                randomBytes(random() % 200)); // a CAPI message before registration, or a control frame
            break;
        case 1: {
            Bytes frame = linesim::makeFrame(randomBytes(50 + random() % 50));
            frame.resize(frame.size() / 2); // cut off, then the connection ends
            c.sendBytes(frame);
            break;
        }
        default:
            c.sendBytes(Bytes{0xFF, 0xFF, 1, 2, 3}); // longer than any frame may be
            EXPECT_TRUE(c.closedByPeer());
            break;
        }
    }

    // A registered connection that then sends random messages of known and unknown kinds.
    {
        RawClient c(box.capiPort());
        ASSERT_TRUE(c.sendFrame(linesimtest::registrationPayload(1024)));
        const auto answer = c.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Bytes{0, 0, 0, 0, 0xF3, 0xFF, 0, 0, 0, 0}));
        const std::uint8_t commands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x41,
                                         0x80, 0x82, 0x83, 0x84, 0x86, 0x87, 0x20};
        for (int i = 0; i < 2000; ++i) {
            Bytes m = randomBytes(8 + random() % 60);
            const std::size_t length = random() % 4 == 0 ? random() % 80 : m.size();
            m[0] = static_cast<std::uint8_t>(length);
            m[1] = 0;
            m[4] = commands[random() % std::size(commands)];
            m[5] = static_cast<std::uint8_t>(0x80 + random() % 4);
            ASSERT_TRUE(c.sendFrame(m)) << "the box closed a connection that kept to the framing, at " << i;
        }
        // Still served: a proper LISTEN_REQ gets its LISTEN_CONF (after the confirmations of the junk).
        _cmsg listen;
        linesim::initMessage(listen, 1, linesim::commandWord(CAPI_LISTEN, CAPI_REQ), 0x7777, 1);
        listen.CIPmask = 0;
        ASSERT_TRUE(c.sendFrame(linesim::encodeMessage(listen)));
        bool confirmed = false;
        while (auto frame = c.readFrame()) {
            if (frame->size() >= 14 && (*frame)[4] == 0x05 && (*frame)[5] == 0x81 && (*frame)[6] == 0x77 &&
                (*frame)[7] == 0x77) {
                confirmed = (*frame)[12] == 0 && (*frame)[13] == 0;
                break;
            }
        }
        EXPECT_TRUE(confirmed);
    }

    // A well-behaved application through the real library gets its call.
    testsupport::TempDir home;
    box.writeCapiConfig(home.path().string());
    ::setenv("HOME", home.path().c_str(), 1);
    linesimtest::CapiApp app;
    ASSERT_EQ(app.error, 0u);
    app.listen();
    ASSERT_TRUE(app.get());
    EXPECT_EQ(box.controlResult("ring to=5551 from=0301234 ring-seconds=0"), "ok call 1");
    const auto ind = app.get();
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->text, "CONNECT_IND PLCI=0x00000101 CIP=16 Called=5551 Calling=0301234");

    // The trace arrives on its own pipe; once the CONNECT_IND is there, so is everything before it.
    ASSERT_GE(box.waitForLine([](const std::string& l) {
        return l.find(" CONNECT_IND PLCI=0x00000101") != std::string::npos;
    }),
              0);
    int complaints = 0;
    for (const auto& l : box.lines())
        complaints += l.rfind("! ", 0) == 0;
    EXPECT_GT(complaints, 100) << "the junk was noticed";
    EXPECT_EQ(box.stop(), 0) << "the box ends normally on SIGTERM";
}
