// The journal's own behaviour: texts come back byte for byte, the cap drops the oldest calls, every order
// and filter, seen and unseen, deleting and clearing, and ids that are never given twice.
#include "journal/journal.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace journal;
using testsupport::TempDir;

namespace {

using Ids = std::vector<std::int64_t>;

// Only receiving time, caller, name and MSN vary; the other texts are the same in every call, so a
// test that needs them different sets them itself. id and seen are left as Call sets them: Add
// fills in the id, and a call made here counts as unseen.
Call makeCall(std::int64_t received, std::string caller, std::string name, std::string msn = "4711") {
    Call call;
    call.receivedMs = received;
    call.timestamp = "15.12.26 14:00";
    call.msn = std::move(msn);
    call.caller = std::move(caller);
    call.type = "Telefon";
    call.name = std::move(name);
    call.via = "UDP";
    return call;
}

// Keeps the order of the result, so comparing with an Ids list checks at once which calls came
// back and in what order. A new journal numbers its calls from 1, so the expected lists name calls
// by the order they were added.
Ids idsOf(const std::vector<Call>& calls) {
    Ids ids;
    for (const Call& call : calls)
        ids.push_back(call.id);
    return ids;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and no journal
// in it. Calling open() again on the same path after the first journal is gone plays a restart of
// the program.
class JournalTest : public ::testing::Test {
protected:
    // A function that returns a value cannot use ASSERT, so a failed Open is only recorded here
    // and the test runs on. That is why callers check the pointer with ASSERT_TRUE before they use
    // it.
    std::unique_ptr<Journal> open(std::size_t maxCalls = Journal::DefaultMaxCalls) {
        OpenResult opened = Journal::Open(path, maxCalls);
        EXPECT_TRUE(opened) << opened.error;
        // The journal is a member of a local object, which a return statement does not move by
        // itself; a unique_ptr cannot be copied, so the move must be written out.
        return std::move(opened.journal);
    }
    // Add writes the new id into the call it is given. Here that is a copy, so the caller's own
    // Call keeps its old id and must take the returned one. The check ties the two ways of
    // learning the id together.
    std::int64_t add(Journal& journal, Call call) {
        Result added = journal.Add(call);
        EXPECT_TRUE(added) << added.error;
        EXPECT_EQ(added.value, call.id);
        return call.id;
    }
    // Without a filter this gives all calls, newest first. A failed query is recorded and the test
    // goes on with whatever calls the result holds.
    std::vector<Call> query(Journal& journal, const Filter& filter = {}) {
        QueryResult result = journal.Query(filter);
        EXPECT_TRUE(result) << result.error;
        return result.calls;
    }

    TempDir dir;
    // Must stay below dir: members are initialised in the order they are declared, and this one
    // calls dir.file().
    std::string path = dir.file("Ringcast_Client.db");
};

// The journal tells who called whom: a new one is the user's alone, and so are the -wal and -shm files that
// SQLite makes beside it while it is open; a journal whose owner shared it keeps that, and so do they.
TEST_F(JournalTest, ANewJournalAndItsWalFilesAreTheOwnersAloneAnOldOneKeepsItsPermissions) {
    auto modeOf = [](const std::string& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    };
    struct Case {
        const char* what;
        mode_t umask;
        int before; // -1: no journal yet
        mode_t after;
    };
    const Case cases[] = {
        {"new, umask 022", 022, -1, 0600},
        {"new, umask 0", 0, -1, 0600},
        {"shared by its owner", 022, 0640, 0640},
        {"kept private by its owner", 0, 0600, 0600},
    };
    for (const Case& c : cases) {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path + suffix);
        if (c.before >= 0) {
            open(); // made and closed again
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        const mode_t previous = ::umask(c.umask);
        std::unique_ptr<Journal> journal = open();
        ::umask(previous);
        ASSERT_TRUE(journal) << c.what;
        add(*journal, makeCall(1, "030 1234567", "Erika Mustermann"));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(modeOf(path + suffix), c.after) << c.what << ": " << suffix;
    }
}

TEST_F(JournalTest, TextsComeBackByteForByteAlsoAfterReopening) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Texts with a NUL need their length given, since a plain literal would end at the first NUL:
    // "vor", the NUL and "nach" make 3 + 1 + 4 = 8 bytes.
    const Case cases[] = {
        {"empty", ""},
        {"umlauts", "Jürgen Weiß"},
        {"NUL inside", std::string("vor\0nach", 8)},
        {"NUL only", std::string(3, '\0')},
        {"markup", "<b>fett</b> <img src=x onerror=alert(1)> &amp; &#34;"},
        {"5000 line ends", std::string(5000, '\n') + "Ende"},
        {"invalid UTF-8", "\xff\xfe\xc3\x28 \xe2\x82 \xed\xa0\x80"},
        {"quotes and commas", "\"Meier\", Hans; 'x'"},
        {"long", std::string(100000, 'x')},
    };
    // Lives outside the block, so the same expected calls can be compared once before and once
    // after the journal is closed.
    std::vector<Call> stored;
    {
        auto journal = open();
        ASSERT_TRUE(journal);
        for (const Case& c : cases) {
            // Every text field carries the case, each with a different prefix so a mix-up shows.
            Call call = makeCall(1765800000000, "c" + c.text, "n" + c.text, "m" + c.text);
            call.timestamp = "t" + c.text;
            call.type = "y" + c.text;
            call.via = "v" + c.text;
            add(*journal, call);
            // add() worked on a copy, so the expected id is set by hand. Nothing is stored yet for
            // the first case, which gives 0 + 1 = 1, the first id of a new journal.
            call.id = stored.size() + 1;
            stored.push_back(call);
        }
        // All these calls have the same receiving time, so ascending order falls back to arrival,
        // and back[i] belongs to cases[i].
        std::vector<Call> back = query(*journal, {"", SortColumn::Received, false, 0});
        ASSERT_EQ(back.size(), stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(back[i], stored[i]) << cases[i].what;
    }
    // The first journal was destroyed at the end of the block, so these texts can only come from
    // the file.
    auto reopened = open();
    ASSERT_TRUE(reopened);
    std::vector<Call> back = query(*reopened, {"", SortColumn::Received, false, 0});
    ASSERT_EQ(back.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(back[i], stored[i]) << cases[i].what << " after reopening";
}

TEST_F(JournalTest, TheCapDropsTheOldestCalls) {
    {
        // With ids 1 to 8 and a cap of 5, calls 1 to 3 are dropped and 4 to 8 stay.
        auto journal = open(5);
        ASSERT_TRUE(journal);
        for (int i = 1; i <= 8; ++i)
            add(*journal, makeCall(1000 * i, "030" + std::to_string(i), "N"));
        EXPECT_EQ(idsOf(query(*journal)), (Ids{8, 7, 6, 5, 4}));
        EXPECT_EQ(journal->Count({}).value, 5);
        // Calls the user deleted leave gaps; the cap still keeps only calls among the newest five ids.
        ASSERT_TRUE(journal->Delete({7}));
        // Before this, calls 8, 6, 5 and 4 are left. The new one gets id 9, so the newest five ids
        // are 5 to 9 and call 4 goes, although five calls would have fitted. With 7 deleted, four
        // remain.
        add(*journal, makeCall(9000, "0309", "N"));
        EXPECT_EQ(idsOf(query(*journal)), (Ids{9, 8, 6, 5}));
    }
    // A smaller cap on the next start takes effect with the next call.
    auto journal = open(2);
    ASSERT_TRUE(journal);
    // Opening with the cap of 2 has dropped nothing yet: the four calls from before are still
    // there until the next Add.
    EXPECT_EQ(journal->Count({}).value, 4);
    add(*journal, makeCall(10000, "03010", "N"));
    EXPECT_EQ(idsOf(query(*journal)), (Ids{10, 9}));
}

TEST_F(JournalTest, ABigCapTrimsInBatchesAndNeverHoldsMore) {
    auto journal = open(1000); // trims 10 at a time
    ASSERT_TRUE(journal);
    // Starts at the cap and is lowered only after call 1000. Counting from the first call would
    // take in the filling phase and end at 1.
    std::int64_t fewest = 1000;
    for (int i = 1; i <= 1100; ++i) {
        const std::int64_t id = add(*journal, makeCall(i, "1", "x"));
        const std::int64_t count = journal->Count({}).value;
        ASSERT_LE(count, 1000) << "after call " << id;
        if (i > 1000)
            fewest = std::min(fewest, count);
    }
    // When call 1001 arrives and a batch of ten goes, 1001 - 10 = 991 calls are left. A lower
    // count would mean that more than one batch was dropped at a time.
    EXPECT_GE(fewest, 991);
    // What is left is the newest calls, without gaps.
    const Ids ids = idsOf(query(*journal));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 1100);
    // The ids are distinct and fall from 1100, so the last one shows whether there is a gap. With
    // 995 calls left, for example, it must be 1100 - 995 + 1 = 106.
    EXPECT_EQ(ids.back(), 1100 - static_cast<std::int64_t>(ids.size()) + 1);
}

TEST_F(JournalTest, NewestFirstByReceivedTimeWithArrivalBreakingTies) {
    auto journal = open();
    ASSERT_TRUE(journal);
    // The clock may step back (a time sync), so arrival and receiving time need not agree.
    for (std::int64_t received : {3000, 1000, 2000, 2000})
        add(*journal, makeCall(received, "1", "x"));
    // Call 1 has the latest time, 3000. Calls 3 and 4 share 2000, so the later arrival, 4, comes
    // first; call 2 with 1000 is last. Ascending order turns the ties round too.
    EXPECT_EQ(idsOf(query(*journal)), (Ids{1, 4, 3, 2}));
    EXPECT_EQ(idsOf(query(*journal, {"", SortColumn::Received, false, 0})), (Ids{2, 3, 4, 1}));
    // The limit counts from the top of the sorted list, so these are the two newest calls and not
    // the first two stored.
    EXPECT_EQ(idsOf(query(*journal, {"", SortColumn::Received, true, 2})), (Ids{1, 4}));
}

TEST_F(JournalTest, SortsByEveryColumn) {
    auto journal = open();
    ASSERT_TRUE(journal);
    // Each column orders the four calls differently. Texts sort with ASCII case folded: "anna" before
    // "Bert" (in byte order "B" would come first).
    struct Row {
        std::int64_t received;
        const char *stamp, *msn, *caller, *type, *name, *via;
        bool seen;
    };
    // The rows get the ids 1 to 4 from top to bottom, and the lists below use these. By name, for
    // example: anna (2), Bert (3), carl (1), Dora (4). Stamps sort as text, which fits the dates
    // here because only the day differs.
    const Row rows[] = {
        {4000, "15.12.26 10:00", "22", "0301", "Fax", "carl", "UDP", true},
        {1000, "14.12.26 10:00", "44", "0304", "Telefon", "anna", "MQTT", false},
        {3000, "16.12.26 10:00", "11", "0302", "analog", "Bert", "udp2", true},
        {2000, "13.12.26 10:00", "33", "0303", "ISDN", "Dora", "mqtt1", false},
    };
    for (const Row& r : rows) {
        Call call = makeCall(r.received, r.caller, r.name, r.msn);
        call.timestamp = r.stamp;
        call.type = r.type;
        call.via = r.via;
        call.seen = r.seen;
        add(*journal, call);
    }
    struct Case {
        SortColumn column;
        Ids ascending;
    };
    const Case cases[] = {
        {SortColumn::Received, {2, 4, 3, 1}}, {SortColumn::Timestamp, {4, 2, 1, 3}},
        {SortColumn::Msn, {3, 1, 4, 2}},      {SortColumn::Caller, {1, 3, 4, 2}},
        {SortColumn::Type, {3, 1, 4, 2}},     {SortColumn::Name, {2, 3, 1, 4}},
        {SortColumn::Via, {2, 4, 1, 3}},      {SortColumn::Seen, {2, 4, 1, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(idsOf(query(*journal, {"", c.column, false, 0})), c.ascending)
            << "column " << static_cast<int>(c.column);
        // Each order is tried in both directions; by name, 2, 3, 1, 4 becomes 4, 1, 3, 2.
        Ids descending = c.ascending;
        if (c.column == SortColumn::Seen)
            descending = {3, 1, 4, 2}; // equal keys keep arrival order in the same direction
        else
            std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(idsOf(query(*journal, {"", c.column, true, 0})), descending)
            << "column " << static_cast<int>(c.column) << " descending";
    }
}

TEST_F(JournalTest, FilterFindsTextInCallerNameOrMsnLiterally) {
    auto journal = open();
    ASSERT_TRUE(journal);
    add(*journal, makeCall(1000, "030 1234567", "Hans Meier", "4711"));               // 1
    add(*journal, makeCall(2000, "+49 89 555", "Firma 100% Bio", "4712"));            // 2
    add(*journal, makeCall(3000, "0221 999", "max_mustermann", "4713"));              // 3
    add(*journal, makeCall(4000, "0221 998", "maxXmustermann", "4714"));              // 4
    // The length of 10 covers "A", the NUL and the eight letters of "Zwischen"; without it the
    // name would be just "A". The MSN 99 keeps this call out of the search for "471".
    add(*journal, makeCall(5000, "unbekannt", std::string("A\0Zwischen", 10), "99")); // 5
    add(*journal, makeCall(6000, "0800", "MÜLLER", "4716"));                          // 6
    struct Case {
        std::string text;
        Ids ids; // newest first
    };
    // A call matches when the text occurs in any one of the three fields. "471" is part of the MSN
    // of every call but 5. "müller" finds nothing because ü and Ü are different bytes and only
    // ASCII letters are folded.
    const Case cases[] = {
        {"", {6, 5, 4, 3, 2, 1}},
        {"1234", {1}},                 // part of a caller's number
        {"030 12", {1}},               // with the space
        {"meier", {1}},                // name, other case
        {"HANS", {1}},                 // name, other case
        {"4713", {3}},                 // MSN
        {"471", {6, 4, 3, 2, 1}},      // MSN of several
        {"100%", {2}},                 // % is a character, not "anything"
        {"%", {2}},                    //
        {"max_", {3}},                 // _ is a character, not "one of anything"
        {"_", {3}},                    //
        {"zwischen", {5}},             // behind an embedded NUL
        {std::string("A\0Z", 3), {5}}, // with the NUL itself
        {"müller", {}},                // only ASCII letters fold
        {"MÜLLER", {6}},               //
        {"nirgends", {}},              //
        {"Telefon", {}},               // the type is not searched
    };
    for (const Case& c : cases) {
        Filter filter;
        filter.text = c.text;
        EXPECT_EQ(idsOf(query(*journal, filter)), c.ids) << "filter \"" << c.text << "\"";
        // Count takes the same filter as Query, and both must agree for each text, including those
        // that match nothing.
        Result count = journal->Count(filter);
        ASSERT_TRUE(count) << count.error;
        EXPECT_EQ(count.value, static_cast<std::int64_t>(c.ids.size())) << "count of \"" << c.text << "\"";
        // A page of a filtered query counts all the matches on the way (the window's filter relies on it);
        // the plain newest-first page may leave the count to Count.
        QueryResult page = journal->Query(filter, 0, 1);
        ASSERT_TRUE(page) << page.error;
        // -1 means the page did not count its matches. That is accepted only for an empty text;
        // with a text, -1 would fail the comparison below. The page holds one call at most, so
        // matching has to be the full number and not the size of the page.
        if (!c.text.empty() || page.matching != -1) {
            EXPECT_EQ(page.matching, static_cast<std::int64_t>(c.ids.size()))
                << "matching \"" << c.text << "\"";
        }
    }
}

TEST_F(JournalTest, PagesAreSlicesOfTheWholeOrder) {
    auto journal = open();
    ASSERT_TRUE(journal);
    // 7 and 25 share no factor, so (i * 7) % 25 gives 25 different receiving times in a mixed
    // order: 1000, 1007, 1014, 1021, 1003 and so on. Order by time and order by arrival therefore
    // differ.
    for (int i = 0; i < 25; ++i) {
        // Many equal keys (three callers, two seen states), so the pages must also keep the ties' order.
        Call call = makeCall(1000 + (i * 7) % 25, "0" + std::to_string(i % 3), "Name " + std::to_string(i));
        call.seen = i % 4 == 0;
        add(*journal, call);
    }
    // Every caller here begins with "0", so both texts match all 25 calls, once without and once
    // with a search.
    for (const char* text : {"", "0"})
        for (SortColumn column :
             {SortColumn::Received, SortColumn::Caller, SortColumn::Name, SortColumn::Seen})
            for (bool descending : {false, true}) {
                Filter filter{text, column, descending, 0};
                // The whole list in one query is the yardstick for the pages; a limit of 0 means
                // no limit.
                const Ids all = idsOf(query(*journal, filter));
                ASSERT_EQ(all.size(), 25u);
                // The filter's own limit gives the first page.
                filter.limit = 7;
                EXPECT_EQ(idsOf(query(*journal, filter)), Ids(all.begin(), all.begin() + 7));
                // The limit of seven is taken off again so that the pages below are cut from the
                // whole order.
                filter.limit = 0;
                Ids paged;
                // Offsets 0, 10 and 20 give 10 + 10 + 5 calls. If ties were ordered differently
                // from one query to the next, a call would show up twice or be missing where two
                // pages meet.
                for (std::size_t offset = 0; offset < 30; offset += 10) {
                    QueryResult page = journal->Query(filter, offset, 10);
                    ASSERT_TRUE(page) << page.error;
                    for (const Call& call : page.calls)
                        paged.push_back(call.id);
                }
                EXPECT_EQ(paged, all)
                    << "\"" << text << "\" " << static_cast<int>(column) << " " << descending;
            }
    // An offset behind the last call is no error; it gives an empty page.
    QueryResult beyond = journal->Query({}, 100, 10);
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond.calls.empty());
}

TEST_F(JournalTest, UnseenCallsAreCountedUntilMarkedSeen) {
    auto journal = open();
    ASSERT_TRUE(journal);
    for (int i = 0; i < 4; ++i) {
        Call call = makeCall(1000 + i, "1", "x");
        // Only the third call, id 3, is stored as already seen, which leaves 1, 2 and 4 unseen.
        call.seen = i == 2;
        add(*journal, call);
    }
    EXPECT_EQ(journal->UnseenCount().value, 3);
    IdsResult unseen = journal->UnseenIds();
    ASSERT_TRUE(unseen) << unseen.error;
    // Sorted first because this test does not lay down an order for UnseenIds.
    std::sort(unseen.ids.begin(), unseen.ids.end());
    EXPECT_EQ(unseen.ids, (std::vector<std::int64_t>{1, 2, 4}));
    Result marked = journal->MarkAllSeen();
    ASSERT_TRUE(marked) << marked.error;
    // The value is the number of calls that changed, so the one already seen is not among them: 3,
    // not 4.
    EXPECT_EQ(marked.value, 3);
    EXPECT_EQ(journal->UnseenCount().value, 0);
    EXPECT_TRUE(journal->UnseenIds().ids.empty());
    for (const Call& call : query(*journal))
        EXPECT_TRUE(call.seen) << call.id;
    add(*journal, makeCall(9000, "2", "y"));
    EXPECT_EQ(journal->UnseenCount().value, 1);
    EXPECT_EQ(journal->MarkAllSeen().value, 1);
}

TEST_F(JournalTest, DeleteRemovesExactlyTheGivenCalls) {
    auto journal = open();
    ASSERT_TRUE(journal);
    for (int i = 1; i <= 5; ++i)
        add(*journal, makeCall(1000 * i, "1", "x"));
    // An id that does not exist and one given twice are both harmless. The value counts calls
    // really removed: 2 and 4, so two for the four ids given.
    Result deleted = journal->Delete({2, 4, 99, 2});
    ASSERT_TRUE(deleted) << deleted.error;
    EXPECT_EQ(deleted.value, 2);
    EXPECT_EQ(idsOf(query(*journal)), (Ids{5, 3, 1}));
    EXPECT_EQ(journal->Delete({}).value, 0);
    // The newest deleted: its id is not given again, so a window still showing it cannot hit a new call.
    ASSERT_TRUE(journal->Delete({5}));
    // The highest id still stored is 3, yet the new call gets 6: numbering goes on from the
    // highest id ever given.
    EXPECT_EQ(add(*journal, makeCall(6000, "1", "x")), 6);
}

TEST_F(JournalTest, ClearEmptiesTheJournalAndIdsGoOn) {
    {
        auto journal = open();
        ASSERT_TRUE(journal);
        for (int i = 1; i <= 3; ++i)
            add(*journal, makeCall(1000 * i, "1", "x"));
        Result cleared = journal->Clear();
        ASSERT_TRUE(cleared) << cleared.error;
        EXPECT_EQ(cleared.value, 3);
        EXPECT_TRUE(query(*journal).empty());
        EXPECT_EQ(journal->UnseenCount().value, 0);
    }
    auto journal = open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->Count({}).value, 0);
    // Neither the emptied list nor the restart sets the numbering back, so the file itself must
    // keep the last id given, 3.
    EXPECT_EQ(add(*journal, makeCall(5000, "1", "x")), 4);
}

TEST_F(JournalTest, AddAllStoresCallsInOrderOrNoneAtAll) {
    auto journal = open(5);
    ASSERT_TRUE(journal);
    add(*journal, makeCall(1, "1", "x"));
    std::vector<Call> calls;
    for (int i = 2; i <= 8; ++i)
        calls.push_back(makeCall(i, std::to_string(i), "x"));
    // AddAll writes the new ids into the vector's own elements. Its value is the number of calls
    // stored, unlike Add, whose value is the id.
    Result added = journal->AddAll(calls);
    ASSERT_TRUE(added) << added.error;
    EXPECT_EQ(added.value, 7);
    Ids given;
    for (const Call& call : calls)
        given.push_back(call.id);
    // Calls 2 and 3 get ids like the rest, although the cap of 5 has already dropped them when
    // AddAll returns.
    EXPECT_EQ(given, (Ids{2, 3, 4, 5, 6, 7, 8}));
    // The cap holds for calls added together too.
    EXPECT_EQ(idsOf(query(*journal)), (Ids{8, 7, 6, 5, 4}));
    std::vector<Call> none;
    // An empty list is a success that stores nothing.
    added = journal->AddAll(none);
    EXPECT_TRUE(added);
    EXPECT_EQ(added.value, 0);
}

// Makes a different, repeatable print for each number. The fill alone would repeat after 256
// numbers, because each byte keeps only the low 8 bits of n * 31 + i.
Print printOf(int n) {
    Print print{};
    for (std::size_t i = 0; i < print.size(); ++i)
        print[i] = static_cast<std::uint8_t>(n * 31 + static_cast<int>(i));
    // The first two bytes hold n itself, low byte first, which keeps prints apart up to 65535. For
    // 300 they are 44 and 1, since 300 = 1 * 256 + 44.
    print[0] = static_cast<std::uint8_t>(n);
    print[1] = static_cast<std::uint8_t>(n >> 8);
    return print;
}

TEST_F(JournalTest, ShownCallsAreRememberedAcrossRestartsUntilTheirTimeIsUp) {
    // The time is handed to each call as a number, so half an hour can pass here without any
    // waiting.
    constexpr std::int64_t Now = 1797338589000;
    constexpr std::int64_t HalfHour = 30 * 60000;
    {
        auto journal = open();
        ASSERT_TRUE(journal);
        SeenResult none = journal->LoadSeen(Now);
        ASSERT_TRUE(none) << none.error;
        EXPECT_TRUE(none.seen.empty());
        ASSERT_TRUE(journal->RememberSeen(printOf(1), Now + HalfHour, Now));
        ASSERT_TRUE(journal->RememberSeen(printOf(2), Now + 60000 + HalfHour, Now + 60000));
        // The same call again (its datagram came twice) is one entry; the later time counts.
        ASSERT_TRUE(journal->RememberSeen(printOf(1), Now + 1000 + HalfHour, Now + 1000));
        // This end time is 1005 ms earlier than the one just stored and must not shorten it.
        ASSERT_TRUE(journal->RememberSeen(printOf(1), Now + HalfHour - 5, Now + 1000));
    }
    auto journal = open();
    ASSERT_TRUE(journal);
    SeenResult seen = journal->LoadSeen(Now + 2000);
    ASSERT_TRUE(seen) << seen.error;
    // Entries come in the order in which they run out: print 1 after 1801000 ms from Now, print 2
    // after 1860000 ms.
    EXPECT_EQ(seen.seen,
              (std::vector<Seen>{{printOf(1), Now + 1000 + HalfHour}, {printOf(2), Now + 60000 + HalfHour}}));
    // Expired at the given time: not given any more.
    seen = journal->LoadSeen(Now + 1001 + HalfHour);
    EXPECT_EQ(seen.seen, (std::vector<Seen>{{printOf(2), Now + 60000 + HalfHour}}));
    // Expired entries go with the next one remembered; LoadSeen(0) shows what is still stored.
    ASSERT_TRUE(journal->RememberSeen(printOf(3), Now + 3 * HalfHour, Now + 2 * HalfHour));
    // Remembering print 3 passed a time 3600000 ms after Now, when print 2 had long run out, so it
    // was removed. Asking with time 0 hides nothing, so this really shows what is in the file.
    EXPECT_EQ(journal->LoadSeen(0).seen, (std::vector<Seen>{{printOf(3), Now + 3 * HalfHour}}));
    // The calls are a list of their own: emptying it forgets no shown call.
    ASSERT_TRUE(journal->Clear());
    EXPECT_EQ(journal->LoadSeen(0).seen.size(), 1u);
}

TEST_F(JournalTest, AtMostMaxSeenShownCallsAreKeptTheOldestGo) {
    constexpr int Extra = 5;
    const int full = static_cast<int>(Journal::MaxSeen);
    // A full list, written in one go (one RememberSeen per entry would take seconds here).
    open().reset();
    // The journal was opened and closed once just before, so the file and its table shown exist
    // when the rows are written directly.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    // One transaction for all rows; otherwise SQLite would commit each insert on its own, which is
    // what makes single writes slow.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO shown (print, until_ms) VALUES (?, ?)", -1, &insert, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    for (int n = 0; n < full; ++n) {
        const Print print = printOf(n);
        sqlite3_bind_blob(insert, 1, print.data(), static_cast<int>(print.size()), SQLITE_TRANSIENT);
        // The end time rises with n, so the lowest numbers are the oldest entries.
        sqlite3_bind_int64(insert, 2, 2000000 + n);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // A statement that has run must be reset before new values can be bound to it for the next
        // row.
        sqlite3_reset(insert);
    }
    // An open statement would make sqlite3_close fail and leave the connection holding the file,
    // so it is finalized first.
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto journal = open();
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->LoadSeen(0).seen.size(), Journal::MaxSeen);
    // The time passed, 1000000, lies before every end time, so no entry runs out and only the
    // limit can remove any.
    for (int n = full; n < full + Extra; ++n) {
        Result remembered = journal->RememberSeen(printOf(n), 2000000 + n, 1000000);
        ASSERT_TRUE(remembered) << remembered.error;
    }
    const SeenResult seen = journal->LoadSeen(0);
    ASSERT_TRUE(seen) << seen.error;
    ASSERT_EQ(seen.seen.size(), Journal::MaxSeen);
    // Five entries too many push out the five oldest, prints 0 to 4, so the list now begins with
    // print 5 and end time 2000005.
    EXPECT_EQ(seen.seen.front(), (Seen{printOf(Extra), 2000000 + Extra}));
    EXPECT_EQ(seen.seen.back(), (Seen{printOf(full + Extra - 1), 2000000 + full + Extra - 1}));
}

// The layout the first program version wrote: the calls and nothing else.
constexpr const char* FirstSchema = R"(
CREATE TABLE calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received INTEGER NOT NULL,
    stamp TEXT NOT NULL,
    msn TEXT NOT NULL,
    caller TEXT NOT NULL,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    via TEXT NOT NULL,
    seen INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX calls_received ON calls(received);
CREATE INDEX calls_unseen ON calls(seen) WHERE seen = 0;
PRAGMA user_version = 1;
PRAGMA journal_mode = WAL;
INSERT INTO calls (received, stamp, msn, caller, type, name, via) VALUES (5, 't', '4711', '0301', 'Telefon', 'Erika', 'UDP');
)";

TEST_F(JournalTest, AJournalOfTheFirstVersionKeepsItsCallsAndLearnsShownCalls) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, FirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    {
        auto journal = open();
        ASSERT_TRUE(journal);
        const std::vector<Call> calls = query(*journal);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "Erika");
        EXPECT_TRUE(journal->LoadSeen(0).seen.empty());
        ASSERT_TRUE(journal->RememberSeen(printOf(7), 100, 50));
        add(*journal, makeCall(6, "0302", "Max"));
    }
    auto journal = open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->LoadSeen(0).seen, (std::vector<Seen>{{printOf(7), 100}}));
    EXPECT_EQ(journal->Count({}).value, 2);
    // The outcome of calls came with version 2: the file says so, and a program of version 1 refuses it as
    // newer instead of half understanding it.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// What the program wrote until calls had an outcome: the calls, the shown calls, version 1.
constexpr const char* ShownOfVersion1 = R"(
CREATE TABLE shown (id INTEGER PRIMARY KEY, print BLOB NOT NULL UNIQUE, until_ms INTEGER NOT NULL);
CREATE INDEX shown_until ON shown(until_ms);
INSERT INTO calls (received, stamp, msn, caller, type, name, via, seen) VALUES (9, 't', '4711', '0302', 'Telefon', 'Max', 'MQTT', 1);
INSERT INTO shown (print, until_ms) VALUES (x'000102030405060708090a0b0c0d0e0f', 99);
)";

TEST_F(JournalTest, AJournalOfVersion1KeepsEveryRowAndTakesOutcomes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, FirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_exec(db, ShownOfVersion1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto journal = open();
    ASSERT_TRUE(journal);
    std::vector<Call> calls = query(*journal);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "Max");
    EXPECT_TRUE(calls[0].seen);
    EXPECT_EQ(calls[0].via, "MQTT");
    EXPECT_EQ(calls[1].name, "Erika");
    EXPECT_EQ(calls[1].outcome, "");
    EXPECT_EQ(journal->LoadSeen(0).seen.size(), 1u);
    const OutcomeResult set = journal->SetOutcome("4711", "0301", OutcomeAnsweredElsewhere, 0, 10);
    ASSERT_TRUE(set) << set.error;
    EXPECT_EQ(set.id, calls[1].id);
    EXPECT_TRUE(set.unseen);
    journal.reset();
    journal = open();
    ASSERT_TRUE(journal);
    calls = query(*journal);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].outcome, OutcomeAnsweredElsewhere);
    EXPECT_EQ(journal->UnseenCount().value, 0); // answered elsewhere: nobody missed it
}

// An end names no call by id: it goes to the newest call from the same number to the same MSN that has no
// outcome yet and came within the window; everything else stays as it was.
TEST_F(JournalTest, AnOutcomeGoesToTheNewestMatchingCallWithoutOneAndChangesNothingElse) {
    auto journal = open();
    const std::int64_t old = add(*journal, makeCall(1000, "0301", "Erika"));
    const std::int64_t first = add(*journal, makeCall(5000, "0301", "Erika"));
    const std::int64_t second = add(*journal, makeCall(6000, "0301", "Erika"));
    const std::int64_t other = add(*journal, makeCall(6500, "0302", "Max"));
    const std::int64_t otherMsn = add(*journal, makeCall(6600, "0301", "Erika", "4712"));
    const std::vector<Call> before = query(*journal);

    struct Case {
        const char* what;
        std::string msn, caller, outcome;
        std::int64_t from, to;
        std::int64_t expected; // 0: none
    };
    const Case cases[] = {
        {"no such caller", "4711", "0999", OutcomeMissed, 0, 10000, 0},
        {"no such MSN", "4713", "0301", OutcomeMissed, 0, 10000, 0},
        {"a caller's prefix", "4711", "030", OutcomeMissed, 0, 10000, 0},
        {"a pattern", "4711", "%", OutcomeMissed, 0, 10000, 0},
        {"an outcome of our own", "4711", "0301", "seen", 0, 10000, 0},
        {"an empty outcome", "4711", "0301", "", 0, 10000, 0},
        {"too late for every call", "4711", "0301", OutcomeMissed, 7000, 10000, 0},
        {"before every call", "4711", "0301", OutcomeMissed, 0, 999, 0},
    };
    for (const Case& c : cases) {
        const OutcomeResult set = journal->SetOutcome(c.msn, c.caller, c.outcome, c.from, c.to);
        ASSERT_TRUE(set) << c.what << ": " << set.error;
        EXPECT_EQ(set.id, c.expected) << c.what;
    }
    EXPECT_EQ(query(*journal), before);

    EXPECT_EQ(journal->SetOutcome("4711", "0301", OutcomeMissed, 2000, 10000).id, second);
    EXPECT_EQ(journal->SetOutcome("4711", "0301", OutcomeAnsweredElsewhere, 2000, 10000).id, first);
    // Both calls in the window have theirs; the older one is outside it.
    EXPECT_EQ(journal->SetOutcome("4711", "0301", OutcomeMissed, 2000, 10000).id, 0);
    EXPECT_EQ(journal->SetOutcome("4711", "0301", OutcomeMissed, 0, 10000).id, old);
    std::vector<Call> after = query(*journal);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        Call expected = before[i];
        if (expected.id == second || expected.id == old)
            expected.outcome = OutcomeMissed;
        if (expected.id == first)
            expected.outcome = OutcomeAnsweredElsewhere;
        EXPECT_EQ(after[i], expected) << i;
    }
    (void)other;
    (void)otherMsn;

    // Only the missed ones, in every order and with a text as well; counted alike.
    Filter missed;
    missed.onlyMissed = true;
    EXPECT_EQ(idsOf(query(*journal, missed)), (Ids{second, old}));
    missed.column = SortColumn::Caller;
    missed.descending = false;
    EXPECT_EQ(idsOf(query(*journal, missed)), (Ids{old, second}));
    missed.text = "erika";
    EXPECT_EQ(idsOf(query(*journal, missed)), (Ids{old, second}));
    EXPECT_EQ(journal->Count(missed).value, 2);
    missed.text = "max";
    EXPECT_TRUE(query(*journal, missed).empty());
    // Unseen and not answered elsewhere: five calls, one of them answered elsewhere.
    EXPECT_EQ(journal->UnseenCount().value, 4);
}

} // namespace
