#include "capi/CpConnec.h"
#include "capi/WavDaten.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace capi;

namespace {

std::vector<std::int32_t> Ids(const TConnections& list) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < list.Count(); ++i)
        ids.push_back(list.Items(i)->ConnectionID);
    return ids;
}

} // namespace

TEST(TConnection, StartsZeroAndSetPlciSetsTheController) {
    TConnection c;
    EXPECT_EQ(c.PLCI, 0u);
    EXPECT_EQ(c.ConnectionID, 0);
    EXPECT_EQ(c.State, 0);
    EXPECT_EQ(c.NCCI, 0u);
    EXPECT_EQ(c.Queue.Count(), 0);
    c.SetPLCI(0x00020103);
    EXPECT_EQ(c.PLCI, 0x00020103u);
    EXPECT_EQ(c.Controller, 0x03u);
}

TEST(TConnections, NewConnectionTakesTheLowestFreeId) {
    TConnections list;
    EXPECT_EQ(list.NewConnection()->ConnectionID, 1);
    EXPECT_EQ(list.NewConnection()->ConnectionID, 2);
    EXPECT_EQ(list.NewConnection()->ConnectionID, 3);
    list.Remove(list.FindByID(2));
    EXPECT_EQ(Ids(list), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(list.NewConnection()->ConnectionID, 2); // 1 and 3 present
    EXPECT_EQ(list.NewConnection()->ConnectionID, 4); // 1, 2, 3 present
    // Appended in order of creation, not sorted by id.
    EXPECT_EQ(Ids(list), (std::vector<std::int32_t>{1, 3, 2, 4}));
    list.Remove(list.FindByID(1));
    EXPECT_EQ(list.NewConnection()->ConnectionID, 1); // reused while 2 is still up
}

TEST(TConnections, FindersCompareAllBitsAndTakeTheFirst) {
    TConnections list;
    TConnection* a = list.NewConnection();
    a->SetPLCI(0x00000101);
    TConnection* b = list.NewConnection();
    b->SetPLCI(0x00010101); // same low word
    b->NCCI = 0x00010201;
    EXPECT_EQ(list.FindByPLCI(0x00000101), a);
    EXPECT_EQ(list.FindByPLCI(0x00010101), b);
    EXPECT_EQ(list.FindByPLCI(0x101FFFF), nullptr);
    EXPECT_EQ(list.FindByNCCI(0x00010201), b);
    // An NCCI of 0 matches the first connection that has none yet.
    EXPECT_EQ(list.FindByNCCI(0), a);
    EXPECT_EQ(list.FindByID(2), b);
    EXPECT_EQ(list.FindByID(3), nullptr);
    TConnection stranger;
    list.Remove(&stranger); // not in the list: nothing happens
    EXPECT_EQ(list.Count(), 2);
}

// The finders follow every change of a connection's PLCI and NCCI, and among connections that share one they
// still give the first in the order of creation.
TEST(TConnections, FindersFollowChangedAddressesInTheOrderOfCreation) {
    TConnections list;
    TConnection* a = list.NewConnection();
    TConnection* b = list.NewConnection();
    TConnection* c = list.NewConnection();
    a->SetPLCI(0x0101);
    b->SetPLCI(0x0201);
    c->SetPLCI(0x0201); // a second connection with b's PLCI: b, made first, is found
    EXPECT_EQ(list.FindByPLCI(0x0201), b);
    b->SetPLCI(0x0301);
    EXPECT_EQ(list.FindByPLCI(0x0201), c);
    EXPECT_EQ(list.FindByPLCI(0x0301), b);
    c->NCCI = 0x00010201;
    a->NCCI = 0x00010201; // a is older than c
    EXPECT_EQ(list.FindByNCCI(0x00010201), a);
    EXPECT_EQ(list.FindByNCCI(0), b); // the only one without an NCCI
    a->NCCI = c->NCCI = 0x00020301;
    EXPECT_EQ(list.FindByNCCI(0x00010201), nullptr);
    EXPECT_EQ(list.FindByNCCI(0x00020301), a);
    list.Remove(a);
    EXPECT_EQ(list.FindByNCCI(0x00020301), c);
    EXPECT_EQ(list.FindByPLCI(0x0101), nullptr);
    EXPECT_EQ(list.FindByID(1), nullptr);
    // A connection outside any list keeps its numbers to itself.
    TConnection stranger;
    stranger.SetPLCI(0x0301);
    stranger.NCCI = 0x00020301;
    EXPECT_EQ(list.FindByPLCI(0x0301), b);
    EXPECT_EQ(list.FindByNCCI(0x00020301), c);
    EXPECT_EQ(stranger.PLCI, 0x0301u);
}

// Thousands of calls at once (a flood from the line or a box): every step stays cheap. Scanning the list on
// each step, 40,000 connections would take hours; here they take about a second even in a sanitizer build.
TEST(TConnections, ManyConnectionsStayCheapAndKeepTheLowestFreeId) {
    constexpr int n = 40000;
    const auto start = std::chrono::steady_clock::now();
    TConnections list;
    for (int i = 1; i <= n; ++i) {
        TConnection* c = list.NewConnection();
        ASSERT_EQ(c->ConnectionID, i);
        c->SetPLCI(static_cast<std::uint32_t>(i) << 8 | 1);
        if (i % 2 == 0)
            c->NCCI = static_cast<std::uint32_t>(i) << 16 | 0x0101;
    }
    for (int i = 1; i <= n; ++i) {
        const std::uint32_t plci = static_cast<std::uint32_t>(i) << 8 | 1;
        ASSERT_EQ(list.FindByPLCI(plci)->ConnectionID, i);
        ASSERT_EQ(list.FindByID(i)->PLCI, plci);
        if (i % 2 == 0) {
            ASSERT_EQ(list.FindByNCCI(static_cast<std::uint32_t>(i) << 16 | 0x0101)->ConnectionID, i);
        }
    }
    EXPECT_EQ(list.FindByNCCI(0)->ConnectionID, 1);
    // Every third call ends, from the back; the next calls take the freed numbers from the lowest up.
    for (int i = n - n % 3; i >= 3; i -= 3)
        list.Remove(list.FindByID(i));
    EXPECT_EQ(list.Count(), n - n / 3);
    for (int i = 3; i <= n; i += 3)
        ASSERT_EQ(list.NewConnection()->ConnectionID, i);
    EXPECT_EQ(list.NewConnection()->ConnectionID, n + 1);
    // All but the newest end; numbering starts at 1 again below it.
    for (int i = 1; i <= n; ++i)
        list.Remove(list.FindByID(i));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.NewConnection()->ConnectionID, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TB3DataQueue, HandlesFollowTheLargestQueuedOne) {
    TB3DataQueue q;
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(q.Add(bytes, 3, 0), 1);
    EXPECT_EQ(q.Add(bytes, 3, 0), 2);
    EXPECT_EQ(q.Add(bytes, 3, 0), 3);
    q.Remove(1);
    q.Remove(2);
    q.Remove(3);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.Add(bytes, 3, 0), 1); // restarts on an empty queue
}

TEST(TB3DataQueue, WrapsAfterFFFEAndRemovesTheOldestOfEqualHandles) {
    TB3DataQueue q;
    const std::uint8_t one = 1, two = 2, three = 3;
    // Drive the handles up to 0xFFFE: remove the older block each time so the queue stays short.
    q.Add(&one, 1, 0);
    for (int i = 2; i <= 0xFFFE; ++i) {
        q.Add(&one, 1, 0);
        q.Remove(static_cast<std::uint16_t>(i - 1));
    }
    ASSERT_EQ(q.Count(), 1);
    ASSERT_EQ(q.Items(0)->DataHandle, 0xFFFE);
    EXPECT_EQ(q.Add(&two, 1, 0), 1);
    EXPECT_EQ(q.Add(&three, 1, 0), 1); // 0xFFFE is still the largest
    q.Remove(1);
    ASSERT_EQ(q.Count(), 2);
    EXPECT_EQ(q.Items(1)->Data[0], 3); // the older block with handle 1 went first
}

TEST(TB3DataQueue, AddCopiesTheBytesAndRemoveOfAnUnknownHandleChangesNothing) {
    TB3DataQueue q;
    std::uint8_t bytes[4] = {9, 8, 7, 6};
    q.Add(bytes, 4, 0x0004);
    bytes[0] = 0;
    TB3Data* block = q.Items(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Data[0], 9);
    EXPECT_EQ(block->DataLength, 4);
    EXPECT_EQ(block->Flags, 0x0004);
    EXPECT_FALSE(block->Sent);
    q.Remove(77);
    EXPECT_EQ(q.Count(), 1);
    EXPECT_EQ(q.Items(1), nullptr);
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
}

// As many records as calls. Searched front to back, looking each one up and removing half takes some
// 15 seconds; indexed, a fraction of one.
TEST(TConnectionInfos, ManyRecordsStayCheapAndKeepTheirOrder) {
    constexpr int n = 100000;
    const auto start = std::chrono::steady_clock::now();
    TConnectionInfos infos;
    for (int i = 1; i <= n; ++i)
        infos.Add(i, "0301234", "5678", 16);
    for (int i = n; i >= 1; --i)
        ASSERT_EQ(infos.FindByID(i)->ConnectionID, i);
    for (int i = n - n % 2; i >= 2; i -= 2)
        infos.Remove(i);
    EXPECT_EQ(infos.Count(), n / 2);
    std::int32_t expected = 1;
    infos.ForEach([&](TConnectionInfo& record) {
        EXPECT_EQ(record.ConnectionID, expected);
        expected += 2;
    });
    EXPECT_EQ(infos.Items(0)->ConnectionID, 1);
    EXPECT_EQ(infos.Items(1)->ConnectionID, 3);
    // A second record with a number still in use: found (and removed) after the first.
    infos.Add(1, "x", "y", 1);
    EXPECT_EQ(infos.FindByID(1)->CallingPartyNumber, "0301234");
    infos.Remove(1);
    EXPECT_EQ(infos.FindByID(1)->CallingPartyNumber, "x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TConnectionInfos, AddSetsTheInitialValues) {
    TConnectionInfos infos;
    infos.Add(3, "0301234", "5678", 16);
    TConnectionInfo* r = infos.FindByID(3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Ticks, 0);
    EXPECT_EQ(r->Response, rReject);
    EXPECT_TRUE(r->AwaitingResponse);
    EXPECT_EQ(r->CallingPartyNumber, "0301234");
    EXPECT_EQ(r->CalledPartyNumber, "5678");
    EXPECT_EQ(r->CipValue, 16u);
    EXPECT_EQ(r->PlayFile, nullptr);
    EXPECT_EQ(r->RecordFile, nullptr);
    EXPECT_TRUE(r->PlayDone);
    EXPECT_FALSE(r->Recording);
}

TEST(TConnectionInfos, ItemsSetResponseRemoveAndFindByPlayFile) {
    TConnectionInfos infos;
    infos.Add(1, "a", "b", 1);
    infos.Add(2, "c", "d", 4);
    EXPECT_EQ(infos.Count(), 2);
    EXPECT_EQ(infos.Items(-1), nullptr);
    EXPECT_EQ(infos.Items(2), nullptr);
    EXPECT_EQ(infos.Items(1)->ConnectionID, 2);

    infos.SetResponse(2, rAccept);
    infos.SetResponse(9, rClear); // no record: nothing
    EXPECT_EQ(infos.FindByID(2)->Response, rAccept);
    EXPECT_EQ(infos.FindByID(1)->Response, rReject);

    TWavFile file(-1, false, 0);
    EXPECT_EQ(infos.FindByPlayFile(&file), 0);
    infos.FindByID(2)->PlayFile = &file;
    EXPECT_EQ(infos.FindByPlayFile(&file), 2);

    infos.Remove(1);
    infos.Remove(9);
    EXPECT_EQ(infos.Count(), 1);
    EXPECT_EQ(infos.FindByID(1), nullptr);
}
