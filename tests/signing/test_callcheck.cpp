// What a client shows, for every combination of a server with or without a key and a client with none, the
// same or another key, and what it does with a repeat and with a key file that cannot be used.
#include "signing/callcheck.h"
#include "stage/clock.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"

#include <gtest/gtest.h>

using namespace signing;
using Outcome = CallCheck::Outcome;

namespace {

Key keyOf(std::uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

KeyFile loaded(const Key& key) {
    KeyFile file;
    file.status = KeyFile::Status::Loaded;
    file.key = key;
    return file;
}

class CallCheckTest : public ::testing::Test {
protected:
    testsupport::FixedClock clock{stage::MakeLocalTime(2026, 12, 15, 8, 0, 0)};
    ReplayGuard::Clock::time_point now = ReplayGuard::Clock::now();

    static stage::DatagramReading read(const std::string& datagram) {
        stage::DatagramReading reading = stage::ReadDatagram(datagram);
        EXPECT_TRUE(reading.accepted);
        return reading;
    }
};

TEST_F(CallCheckTest, ServerKeyTimesClientKey) {
    const Key a = keyOf(1);
    const Key b = keyOf(2);
    enum class Client { NoKey, SameKey, OtherKey };
    struct Case {
        std::optional<Key> server;
        Client client;
        Outcome expected;
    } cases[] = {
        {std::nullopt, Client::NoKey, Outcome::Show},       // as it always was
        {a, Client::NoKey, Outcome::Show},                  // a client without a key reads signed datagrams
        {std::nullopt, Client::SameKey, Outcome::Unsigned}, // a keyed client wants proof
        {a, Client::SameKey, Outcome::Show},
        {a, Client::OtherKey, Outcome::BadSignature},
        {std::nullopt, Client::OtherKey, Outcome::Unsigned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.client) * 10 + (c.server ? 1 : 0));
        const std::string datagram =
            c.server ? BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", *c.server)
                     : stage::BuildDatagram("4711", "0301234567", "telephony", "Erika");
        CallCheck check;
        if (c.client == Client::SameKey)
            check.SetKey(loaded(a));
        else if (c.client == Client::OtherKey)
            check.SetKey(loaded(b));
        EXPECT_EQ(check.Check(read(datagram), now), c.expected);
    }
}

TEST_F(CallCheckTest, ASignedDatagramIsShownOnceAndTheNextCallStill) {
    const Key key = keyOf(7);
    CallCheck check;
    check.SetKey(loaded(key));
    const std::string first = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    EXPECT_EQ(check.Check(read(first), now), Outcome::Show);
    EXPECT_EQ(check.Check(read(first), now + std::chrono::minutes(5)), Outcome::Repeat);
    const std::string next = BuildSignedDatagram("4711", "0309999999", "telephony", "", key);
    EXPECT_EQ(check.Check(read(next), now), Outcome::Show);
    // Without a key nothing is remembered: the same datagram twice is shown twice, as it always was.
    CallCheck open;
    EXPECT_EQ(open.Check(read(first), now), Outcome::Show);
    EXPECT_EQ(open.Check(read(first), now), Outcome::Show);
}

TEST_F(CallCheckTest, ShowOnceDropsTheSameUnsignedDatagramArrivingTwice) {
    const std::string first = stage::BuildDatagram("4711", "0301234567", "telephony", "Erika");
    const std::string second = stage::BuildDatagram("4711", "0301234567", "telephony", "Erika");
    CallCheck check;
    check.SetShowOnce(true);
    EXPECT_EQ(check.Check(read(first), now, first), Outcome::Show);
    EXPECT_EQ(check.Check(read(first), now, first), Outcome::Repeat); // the same call by the other way
    if (second != first) { // a second call of the same second differs in its token's random part
        EXPECT_EQ(check.Check(read(second), now, second), Outcome::Show);
    }
    EXPECT_EQ(check.Check(read(first), now + ReplayGuard::DefaultWindow + std::chrono::seconds(1), first),
              Outcome::Show); // long forgotten (its token would be refused by then anyway)

    // With a key the signature already tells repeats apart.
    const Key key = keyOf(3);
    const std::string signedOne = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    check.SetKey(loaded(key));
    EXPECT_EQ(check.Check(read(signedOne), now, signedOne), Outcome::Show);
    EXPECT_EQ(check.Check(read(signedOne), now, signedOne), Outcome::Repeat);
}

TEST_F(CallCheckTest, UnusableKeyFileFailsClosedUntilMendedOrRemoved) {
    const Key key = keyOf(7);
    const std::string signedOne = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    const std::string plain = stage::BuildDatagram("4711", "0301234567", "telephony", "Erika");
    CallCheck check;
    KeyFile bad;
    bad.status = KeyFile::Status::Bad;
    bad.error = "kaputt";
    check.SetKey(bad);
    EXPECT_TRUE(check.KeyUnusableNow());
    EXPECT_EQ(check.Check(read(signedOne), now), Outcome::KeyUnusable);
    EXPECT_EQ(check.Check(read(plain), now), Outcome::KeyUnusable);

    check.SetKey(loaded(key)); // mended
    EXPECT_EQ(check.Check(read(signedOne), now), Outcome::Show);
    check.SetKey(bad);
    check.SetKey(KeyFile{}); // removed
    EXPECT_FALSE(check.HasKey());
    EXPECT_EQ(check.Check(read(plain), now), Outcome::Show);
}

TEST_F(CallCheckTest, ANewKeyForgetsWhatTheOldOneSaw) {
    const Key key = keyOf(7);
    const std::string signedOne = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    CallCheck check;
    check.SetKey(loaded(key));
    EXPECT_EQ(check.Check(read(signedOne), now), Outcome::Show);
    check.SetKey(loaded(key)); // the same key read again keeps its memory
    EXPECT_EQ(check.Check(read(signedOne), now), Outcome::Repeat);
    check.SetKey(loaded(keyOf(8)));
    check.SetKey(loaded(key));
    EXPECT_EQ(check.Check(read(signedOne), now), Outcome::Show);
}

TEST_F(CallCheckTest, ArrivalRefusesAStaleTokenBeforeAnythingElse) {
    const Key key = keyOf(7);
    std::string stale;
    {
        testsupport::FixedClock earlier{stage::MakeLocalTime(2026, 12, 15, 7, 0, 0)};
        stale = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    }
    CallCheck check;
    check.SetKey(loaded(key));
    for (const std::string& junk : {std::string("x"), std::string(), stale})
        EXPECT_EQ(check.CheckArrival(junk, now), Outcome::BadToken);
    const std::string fresh = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    EXPECT_EQ(check.CheckArrival(fresh, now), Outcome::Show);
    EXPECT_EQ(check.CheckArrival(fresh, now), Outcome::Repeat);
}

TEST_F(CallCheckTest, ShownSignaturesCanBeKeptAndRememberedByTheNextRun) {
    const Key key = keyOf(7);
    const std::string one = BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    const std::string two = BuildSignedDatagram("4711", "0309999999", "telephony", "", key);
    CallCheck before;
    before.SetKey(loaded(key));
    ASSERT_EQ(before.CheckArrival(one, now), Outcome::Show);
    ASSERT_EQ(before.CheckArrival(one, now), Outcome::Repeat);
    ASSERT_EQ(before.CheckArrival(two, now + std::chrono::seconds(1)), Outcome::Show);
    const std::vector<CallCheck::Shown> shown = before.TakeNewlyShown();
    ASSERT_EQ(shown.size(), 2u); // the repeat is not news
    EXPECT_TRUE(before.TakeNewlyShown().empty());

    // The next run remembers them for the rest of their time, and forgets them after it.
    CallCheck after;
    after.SetKey(loaded(key));
    for (const CallCheck::Shown& s : shown)
        after.RememberShown(s);
    EXPECT_EQ(after.CheckArrival(one, now + std::chrono::minutes(10)), Outcome::Repeat);
    EXPECT_EQ(after.CheckArrival(two, now + ReplayGuard::DefaultWindow + std::chrono::seconds(2)),
              Outcome::Show);

    // Without a key there is nothing to remember.
    CallCheck open;
    open.RememberShown(shown.front());
    EXPECT_EQ(open.CheckArrival(one, now), Outcome::Show);
    EXPECT_TRUE(open.TakeNewlyShown().empty());
}

} // namespace
