#include "signing/replayguard.h"
#include "signing/signature.h"
#include "stage/clock.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"

#include <gtest/gtest.h>

using namespace signing;
using std::chrono::milliseconds;
using Clock = ReplayGuard::Clock;

namespace {

Signature numbered(std::uint32_t n) {
    Signature s{};
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return s;
}

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);

} // namespace

TEST(ReplayGuardTest, ARepeatIsDroppedAndOthersPass) {
    ReplayGuard guard;
    EXPECT_TRUE(guard.FirstTime(numbered(1), t0));
    EXPECT_FALSE(guard.FirstTime(numbered(1), t0));
    EXPECT_FALSE(guard.FirstTime(numbered(1), t0 + milliseconds(1000)));
    EXPECT_TRUE(guard.FirstTime(numbered(2), t0 + milliseconds(1000)));
    EXPECT_FALSE(guard.FirstTime(numbered(2), t0 + milliseconds(2000)));
}

TEST(ReplayGuardTest, ForgottenOnlyAfterTheWindow) {
    ReplayGuard guard;
    ASSERT_TRUE(guard.FirstTime(numbered(1), t0));
    // A repeat does not renew the memory: the window runs from the first receipt.
    EXPECT_FALSE(guard.FirstTime(numbered(1), t0 + ReplayGuard::DefaultWindow - milliseconds(1)));
    EXPECT_TRUE(guard.FirstTime(numbered(1), t0 + ReplayGuard::DefaultWindow));
    // Old entries go on their own, not only when they come again.
    for (std::uint32_t n = 10; n < 20; ++n)
        ASSERT_TRUE(guard.FirstTime(numbered(n), t0 + ReplayGuard::DefaultWindow));
    EXPECT_TRUE(guard.FirstTime(numbered(99), t0 + 2 * ReplayGuard::DefaultWindow));
    EXPECT_EQ(guard.size(), 1u);
}

TEST(ReplayGuardTest, RemembersASignedDatagramAsLongAsItsTokenIsAccepted) {
    // The receiver's clock at which the datagram is first accepted and the last moment it still is, found
    // from the reader itself; the guard must not forget in between.
    const stage::LocalTime sent = stage::MakeLocalTime(2024, 3, 9, 18, 45, 12, 0);
    testsupport::FixedClock clock(sent);
    const Key key = GenerateKey();
    const std::string wire = BuildSignedDatagram("4711", "0301234567", "Telefonie", "Erika", key);
    auto acceptedAt = [&](stage::LocalTime receiverNow) {
        clock.set(receiverNow);
        return stage::ReadDatagram(wire).accepted;
    };
    stage::LocalTime first = sent - milliseconds(stage::TokenToleranceMs + 5000);
    while (!acceptedAt(first))
        first += milliseconds(1);
    stage::LocalTime last = sent + milliseconds(stage::TokenToleranceMs + 5000);
    while (!acceptedAt(last))
        last -= milliseconds(1);
    ASSERT_GT(last - first, milliseconds(2 * stage::TokenToleranceMs)) << "the seconds of the clock count";

    clock.set(first);
    const Verification v = VerifyDatagram(stage::ReadDatagram(wire), key);
    ASSERT_EQ(v.verdict, Verdict::Signed);
    ReplayGuard guard;
    EXPECT_TRUE(guard.FirstTime(v.signature, t0));
    EXPECT_FALSE(guard.FirstTime(v.signature, t0 + (last - first)));
}

TEST(ReplayGuardTest, KeepsTheNewestTenThousand) {
    ReplayGuard guard;
    const std::uint32_t total = 10001;
    for (std::uint32_t n = 0; n < total; ++n)
        ASSERT_TRUE(guard.FirstTime(numbered(n), t0 + milliseconds(n)));
    EXPECT_EQ(guard.size(), 10000u);
    // The newest are still known, the oldest one is gone.
    EXPECT_FALSE(guard.FirstTime(numbered(total - 1), t0 + milliseconds(total)));
    EXPECT_FALSE(guard.FirstTime(numbered(1), t0 + milliseconds(total)));
    EXPECT_TRUE(guard.FirstTime(numbered(0), t0 + milliseconds(total)));
    EXPECT_EQ(guard.size(), 10000u);
}
