// libcapi20's control frames: registration, identity and profile answers.
#include "linesim/controlframes.h"

#include <gtest/gtest.h>

using linesim::Bytes;

namespace {

// The registration frame payload as libcapi20 sends it: header, four words, the cut version word.
Bytes registrationPayload(unsigned connections, unsigned blocks, unsigned length) {
    Bytes p = {0, 0, 0, 0, 0xF2, 0xFF, 0, 0, 0, 0, 0, 0};
    for (unsigned w : {2048u, connections, blocks, length}) {
        p.push_back(static_cast<std::uint8_t>(w & 0xFF));
        p.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    p.push_back(2);
    return p;
}

} // namespace

TEST(ControlFrames, RegistrationIsReadFromTheLibrarysFrame) {
    const Bytes payload = registrationPayload(2, 7, 1024);
    EXPECT_EQ(payload.size() + 2, 23u);
    ASSERT_TRUE(linesim::isControlFrame(payload));
    const auto request = linesim::parseControlRequest(payload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, linesim::control::kRegister);
    const auto r = linesim::parseRegistration(*request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->messageBufferSize, 2048u);
    EXPECT_EQ(r->maxLogicalConnection, 2u);
    EXPECT_EQ(r->maxBDataBlocks, 7u);
    EXPECT_EQ(r->maxBDataLen, 1024u);
}

TEST(ControlFrames, ShortFramesAreNotRequests) {
    EXPECT_FALSE(linesim::parseControlRequest(Bytes{0, 0, 0, 0, 0xF2, 0xFF}));
    Bytes cut = registrationPayload(2, 7, 1024);
    cut.resize(18);
    const auto request = linesim::parseControlRequest(cut);
    ASSERT_TRUE(request);
    EXPECT_FALSE(linesim::parseRegistration(*request));
    EXPECT_FALSE(linesim::isControlFrame(Bytes{0x0C, 0x00}));
}

TEST(ControlFrames, RegistrationChecks) {
    struct Case {
        linesim::Registration r;
        std::uint16_t info;
    };
    for (const Case& c :
         {Case{{2048, 2, 7, 1024}, 0}, Case{{2048, 2, 7, 128}, 0}, Case{{2048, 2, 7, 127}, 0x1002},
          Case{{2048, 2, 7, 0}, 0x1002}, Case{{512, 2, 7, 1024}, 0x1004}, Case{{2048, 0, 7, 1024}, 0x1005}}) {
        EXPECT_EQ(linesim::checkRegistration(c.r), c.info) << c.r.maxBDataLen;
    }
}

TEST(ControlFrames, AnswersCarryTheirCommandAtOctetsFourAndFive) {
    EXPECT_EQ(linesim::registrationAnswer(0), (Bytes{0, 0, 0, 0, 0xF3, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(linesim::registrationAnswer(0x1002), (Bytes{0, 0, 0, 0, 0xF3, 0xFF, 0, 0, 0x02, 0x10}));
    const Bytes manufacturer = linesim::manufacturerAnswer("Ringcast line simulator");
    ASSERT_EQ(manufacturer.size(), 8u + 1u + 64u);
    EXPECT_EQ(std::string(manufacturer.begin() + 9, manufacturer.begin() + 32), "Ringcast line simulator");
    EXPECT_EQ(manufacturer[32], 0);
    EXPECT_EQ(linesim::serialNumberAnswer("123456789").back(), 0) << "the text stays terminated";
    const Bytes version = linesim::versionAnswer(2, 0, 1, 0);
    ASSERT_EQ(version.size(), 8u + 1u + 16u);
    EXPECT_EQ(version[9], 2);
    EXPECT_EQ(version[17], 1);
}

TEST(ControlFrames, ProfileNamesControllersAndChannels) {
    EXPECT_EQ(linesim::profileAnswer(0, 2, 2), (Bytes{0, 0, 0, 0, 0xE1, 0xFF, 0, 0, 0, 0, 2, 0}));
    const Bytes one = linesim::profileAnswer(1, 2, 2);
    ASSERT_EQ(one.size(), 8u + 2u + 64u);
    EXPECT_EQ(one[8], 0);
    EXPECT_EQ(one[10], 2) << "controllers";
    EXPECT_EQ(one[12], 2) << "B channels";
    const Bytes unknown = linesim::profileAnswer(3, 2, 2);
    EXPECT_EQ(unknown[8], 0x02);
    EXPECT_EQ(unknown[9], 0x20);
}
