// The memory of shown signed calls across restarts, and what it does while another program holds the journal.
#include "client/shownmemory.h"
#include "journal/journal.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using ringcast::client::ClockPair;
using ringcast::client::ShownMemory;
using signing::CallCheck;
using Outcome = CallCheck::Outcome;

namespace {

signing::KeyFile loaded(const signing::Key& key) {
    signing::KeyFile file;
    file.status = signing::KeyFile::Status::Loaded;
    file.key = key;
    return file;
}

class ShownMemoryTest : public ::testing::Test {
protected:
    std::unique_ptr<journal::Journal> open() {
        journal::OpenResult opened = journal::Journal::Open(path);
        EXPECT_TRUE(opened) << opened.error;
        return std::move(opened.journal);
    }

    testsupport::TempDir dir;
    std::string path = dir.file("Ringcast_Client.db");
    signing::Key key = signing::GenerateKey();
    ClockPair now = ClockPair::Now();
};

TEST_F(ShownMemoryTest, ACallShownBeforeARestartIsARepeatAfterIt) {
    const std::string call = signing::BuildSignedDatagram("4711", "0301234567", "telephony", "Erika", key);
    {
        std::unique_ptr<journal::Journal> store = open();
        CallCheck check;
        check.SetKey(loaded(key));
        ShownMemory memory;
        EXPECT_EQ(memory.restore(check, *store, now), "");
        ASSERT_EQ(check.CheckArrival(call, now.steady), Outcome::Show);
        EXPECT_EQ(memory.save(check, *store, now), "");
    }
    // The next run, a few minutes later by both clocks.
    ClockPair later{now.steady + std::chrono::minutes(3), now.wallMs + 3 * 60 * 1000};
    std::unique_ptr<journal::Journal> store = open();
    CallCheck check;
    check.SetKey(loaded(key));
    ShownMemory memory;
    EXPECT_EQ(memory.restore(check, *store, later), "");
    EXPECT_EQ(check.CheckArrival(call, later.steady), Outcome::Repeat);
    // Only for the rest of its time: long after, the same signature would be a new call (its token is refused
    // by then anyway).
    EXPECT_EQ(check.CheckArrival(call, later.steady + signing::ReplayGuard::DefaultWindow), Outcome::Show);
}

TEST_F(ShownMemoryTest, WhatAHeldJournalDoesNotTakeWaitsForTheNextTime) {
    std::unique_ptr<journal::Journal> store = open();
    CallCheck check;
    check.SetKey(loaded(key));
    ShownMemory memory;
    for (const char* caller : {"0301", "0302"})
        ASSERT_EQ(check.CheckArrival(signing::BuildSignedDatagram("4711", caller, "telephony", "", key),
                                     now.steady),
                  Outcome::Show);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(memory.save(check, *store, now), "");
    EXPECT_EQ(memory.waiting(), 2u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_EQ(memory.save(check, *store, now), "");
    EXPECT_EQ(memory.waiting(), 0u);
    const journal::SeenResult kept = store->LoadSeen(now.wallMs);
    ASSERT_TRUE(kept) << kept.error;
    EXPECT_EQ(kept.seen.size(), 2u);
}

} // namespace
