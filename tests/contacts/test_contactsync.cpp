// The contact sync's thread against a real Radicale: the first sync at the start, a sync on demand, the
// waits after a failure, the index built on the thread, and a stop that never waits for the network.
#include "radicaleserver.h"
#include "server/contactbook.h"
#include "server/contactsync.h"
#include "server/phonebook.h"
#include "support/queueposter.h"
#include "support/tempdir.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using contactstest::Card;
using contactstest::RadicaleServer;
using ringcast::server::ContactSync;
using ringcast::server::ContactSyncConfig;
using ringcast::server::ContactSyncResult;
using ringcast::server::IndexWrites;
using ringcast::server::PhoneBookIndex;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

class ContactSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(server.MakeAddressBook(), 201);
        ASSERT_EQ(server.PutCard("erika", Card("erika", "Erika", {"030 / 123 45-67"})), 201);
        WriteWholeFile(dir.file("book.tel"), "\"49\",\"30\",\"1234567\",\"Von Hand\"\r\n");
    }
    ContactSyncConfig config() const {
        ContactSyncConfig c;
        c.server.url = server.Origin();
        c.server.user = RadicaleServer::User;
        c.server.password = RadicaleServer::Password;
        c.server.caFile = server.CaFile();
        c.interval = 1h;
        c.contactsPath = dir.file("book.kontakte");
        c.phoneBookPath = dir.file("book.tel");
        c.indexPath = dir.file("book.lst");
        c.indexWrites = writes;
        return c;
    }
    // Runs posted results until one more came.
    bool nextResult() {
        const std::size_t before = results.size();
        return poster->RunUntil([&] { return results.size() > before; }, 15s);
    }

    testsupport::TempDir dir;
    RadicaleServer server{dir};
    std::shared_ptr<testsupport::QueuePoster> poster = std::make_shared<testsupport::QueuePoster>();
    std::shared_ptr<IndexWrites> writes = std::make_shared<IndexWrites>();
    std::vector<ContactSyncResult> results;
};

TEST_F(ContactSyncTest, SyncsAtTheStartAndOnDemandAndBuildsTheIndexOnItsThread) {
    ContactSync sync(poster, [this](ContactSyncResult r) { results.push_back(std::move(r)); });
    sync.Start(config());
    ASSERT_TRUE(nextResult());
    ContactSyncResult& first = results.back();
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.entries, 1u);
    EXPECT_TRUE(first.written);
    EXPECT_EQ(ReadWholeFile(dir.file("book.kontakte")), "\"49\",\"30\",\"1234567\",\"Erika\"\r\n");
    ASSERT_TRUE(first.index);
    EXPECT_EQ(first.generation, 1u);
    // The phone book's name comes first; the index on disk is the one built.
    EXPECT_EQ(first.index->anrufer_suchen("+49301234567"), "Von Hand");
    EXPECT_TRUE(first.index->lastLookupFromTable());

    // On demand, with nothing changed: one request, no new index.
    sync.SyncNow();
    ASSERT_TRUE(nextResult());
    EXPECT_TRUE(results.back().ok);
    EXPECT_FALSE(results.back().changed);
    EXPECT_EQ(results.back().requests, 1u);
    EXPECT_FALSE(results.back().index);

    ASSERT_EQ(server.PutCard("hans", Card("hans", "Hans", {"040 999"})), 201);
    sync.SyncNow();
    ASSERT_TRUE(nextResult());
    ASSERT_TRUE(results.back().index);
    EXPECT_EQ(results.back().entries, 2u);
    EXPECT_EQ(results.back().generation, 2u);
    EXPECT_EQ(results.back().index->anrufer_suchen("+4940999"), "Hans");
}

// An entry saved in the phone book while the sync writes its entries (the main thread holds the index's lock
// for its own rebuild then) is in the index the sync builds after it.
TEST_F(ContactSyncTest, APhoneBookSavedDuringTheSyncIsInItsIndex) {
    ContactSync sync(poster, [this](ContactSyncResult r) { results.push_back(std::move(r)); });
    {
        std::unique_lock held(writes->mutex);
        sync.Start(config());
        for (int i = 0; i < 15000 && !std::filesystem::exists(dir.file("book.kontakte")); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(std::filesystem::exists(dir.file("book.kontakte")));
        WriteWholeFile(dir.file("book.tel"),
                       "\"49\",\"30\",\"1234567\",\"Von Hand\"\r\n\"49\",\"89\",\"777\",\"Neu\"\r\n");
        ++writes->generation; // the main thread's rebuild
    }
    ASSERT_TRUE(nextResult());
    ASSERT_TRUE(results.back().index);
    EXPECT_EQ(results.back().generation, 2u);
    EXPECT_EQ(results.back().index->anrufer_suchen("+4989777"), "Neu");
    EXPECT_EQ(results.back().index->anrufer_suchen("+49301234567"), "Von Hand");
}

TEST_F(ContactSyncTest, AfterAFailureItTriesAgainSoonAndReportsEachTime) {
    server.Stop();
    ContactSync sync(poster, [this](ContactSyncResult r) { results.push_back(std::move(r)); });
    auto start = std::chrono::steady_clock::now();
    sync.Start(config());
    ASSERT_TRUE(nextResult());
    EXPECT_FALSE(results.back().ok);
    // The next attempt after 1 s, not after the interval; the server is back by then.
    ASSERT_TRUE(server.Start());
    while (results.back().ok == false) {
        ASSERT_TRUE(nextResult());
        ASSERT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
    EXPECT_TRUE(results.back().changed);
    EXPECT_EQ(results.back().entries, 1u);
    EXPECT_EQ(ReadWholeFile(dir.file("book.kontakte")), "\"49\",\"30\",\"1234567\",\"Erika\"\r\n");
}

TEST_F(ContactSyncTest, AStopEndsASyncThatWaitsOnAServerThatHangs) {
    server.Freeze();
    ContactSync sync(poster, [this](ContactSyncResult r) { results.push_back(std::move(r)); });
    sync.Start(config());
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    sync.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(sync.Running());
    // Nothing of it is handled after the stop.
    poster->RunFor(200ms);
    EXPECT_TRUE(results.empty());
    server.Thaw();
}

} // namespace
