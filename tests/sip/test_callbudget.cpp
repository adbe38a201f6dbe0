// How many calls a flood may announce: each caller a few in a row, everyone together a few dozen, the share
// growing back with time; one caller's flood takes nothing from the others.
#include "sip/callbudget.h"

#include <gtest/gtest.h>

using namespace sip;
using namespace std::chrono_literals;

namespace {

const CallBudget::Clock::time_point Start{};

std::size_t Taken(CallBudget& budget, const std::string& caller, int tries,
                  CallBudget::Clock::time_point at) {
    std::size_t taken = 0;
    for (int i = 0; i < tries; ++i)
        taken += budget.Take(caller, at);
    return taken;
}

TEST(CallBudget, OneCallerGetsAFewThenOneMorePerInterval) {
    CallBudget budget;
    EXPECT_EQ(Taken(budget, "0301234567", 100, Start), 5u);
    EXPECT_EQ(Taken(budget, "0301234567", 100, Start + 19s), 0u);
    EXPECT_EQ(Taken(budget, "0301234567", 100, Start + 20s), 1u);
    EXPECT_EQ(Taken(budget, "0301234567", 100, Start + 60s), 2u);
    // Never more than the few in a row, however long it was quiet.
    EXPECT_EQ(Taken(budget, "0301234567", 100, Start + 24h), 5u);
}

TEST(CallBudget, AFloodOfOneCallerLeavesTheOthersTheirCalls) {
    CallBudget budget;
    Taken(budget, "0301234567", 10000, Start);
    EXPECT_TRUE(budget.Take("0309999999", Start + 1s));
    EXPECT_TRUE(budget.Take("", Start + 1s)); // withheld is a caller of its own
    EXPECT_EQ(Taken(budget, "", 100, Start + 1s), 4u);
}

TEST(CallBudget, EveryoneTogetherIsBoundedToo) {
    CallBudget budget;
    std::size_t taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += budget.Take("+49" + std::to_string(i), Start);
    EXPECT_EQ(taken, 20u);
    // One more for everyone every 6 s.
    taken = 0;
    for (int i = 1000; i < 2000; ++i)
        taken += budget.Take("+49" + std::to_string(i), Start + 60s);
    EXPECT_EQ(taken, 10u);
}

TEST(CallBudget, RemembersTheCallersThatUsedTheirShare) {
    CallBudget::Limits limits;
    limits.callers = 2;
    limits.allBurst = 1000;
    {
        // Room for a new caller: one whose share has grown back is forgotten, not the exhausted one heard
        // of longer ago.
        CallBudget budget(limits);
        EXPECT_EQ(Taken(budget, "y", 10, Start), 5u);
        EXPECT_TRUE(budget.Take("x", Start + 1s));
        EXPECT_TRUE(budget.Take("z", Start + 25s));
        EXPECT_EQ(Taken(budget, "y", 10, Start + 25s), 1u);
    }
    {
        // With no such caller, the one heard of least recently, which then starts afresh.
        CallBudget budget(limits);
        EXPECT_EQ(Taken(budget, "b", 10, Start), 5u);
        EXPECT_TRUE(budget.Take("a", Start + 1s));
        EXPECT_TRUE(budget.Take("c", Start + 2s));
        EXPECT_EQ(Taken(budget, "a", 10, Start + 2s), 4u);
        EXPECT_EQ(Taken(budget, "b", 10, Start + 3s), 5u);
    }
}

} // namespace
