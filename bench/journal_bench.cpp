// The call journal at 100,000 calls (the default cap), each figure beside its reference from the same run:
// - Add: one call per transaction, the oldest calls deleted in the same transaction (100 at a time), each
//   Add timed on its own (median, 99th and 99.9th percentile). Reference: the same statements (BEGIN
//   IMMEDIATE, INSERT, the same batched DELETE of the oldest, COMMIT) on a copy of the same database
//   through SQLite's C API directly, with the same pragmas, i.e. the floor SQLite and the disk set.
// - Open: start-up with the quick check of the whole file. Reference: PRAGMA quick_check alone.
// - Query: everything newest first, pages of 100 (first, middle, sorted by name), a filter, counts.
// - ToCsv of all 100,000 calls.
// Usage: bench_journal [google benchmark options]; the database goes to $TMPDIR (default /tmp).
#include "callrow.h"
#include "figures.h"
#include "journal/journal.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace journal;
using Clock = std::chrono::steady_clock;
using namespace benchfigures;

// Doubles as the size of the fill and the count BM_Add expects at its end, so it has to equal the
// cap that Journal::Open applies when it is given only a path.
constexpr int Calls = 100000;
// Shared by BM_Add and its floor. Of 5,000 sorted samples the 99th percentile is index 4950 and
// the 99.9th is index 4995, so the latter rests on the five slowest calls.
constexpr int Adds = 5000;

// Aborting skips static destructors, so after a failure the fixture's directory stays on disk.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(std::string(sql) + ": " + sqlite3_errmsg(db));
}

// Calls as they come: numbers of 6-11 digits, a few MSNs, names for four in five, a third of them seen.
Call sampleCall(std::mt19937& random, std::int64_t n) {
    Call call;
    // One minute per n, so a higher n is a newer call and time order agrees with the order of
    // insertion.
    call.receivedMs = 1765800000000 + n * 60000;
    call.timestamp = "15.12.26 14:" + std::to_string(n % 60);
    call.msn = std::to_string(4711 + n % 5);
    std::string digits = "0";
    // The random digits follow the leading zero, so a caller has 7 to 12 characters. These draws
    // are the only use of the generator: the same seed and the same run of n give the same calls.
    const int length = std::uniform_int_distribution<int>(6, 11)(random);
    for (int i = 0; i < length; ++i)
        digits += static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(random));
    call.caller = digits;
    call.type = n % 7 ? "Telefon" : "Fax";
    // Every fifth call has no name, and as the MSN also goes by n % 5, the nameless ones are those
    // of 4711. For n = 10: MSN 4711, Telefon, no name, UDP, unseen.
    call.name = n % 5 ? "Teilnehmer " + std::to_string(n) + " Meier" : "";
    call.via = n % 4 ? "UDP" : "MQTT";
    call.seen = n % 3 == 0;
    return call;
}

// One filled database for all cases, plus a copy for the bare SQLite floor, taken before any Add
// so that both start from the same rows. The cases on path share the file: those running after
// BM_Add see it as BM_Add left it.
struct Fixture {
    std::string dir, path, floorPath;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ringcast-journal-bench-XXXXXX";
        // mkdtemp replaces the X's in the string itself, so pattern holds the real directory name
        // afterwards.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        path = dir + "/Ringcast_Client.db";
        floorPath = dir + "/floor.db";
        {
            // The schema from the journal itself; the 100,000 calls in one transaction, which Add (one
            // transaction each) would take minutes for.
            OpenResult opened = Journal::Open(path);
            if (!opened)
                die(opened.error);
        }
        // The journal went out of scope with the block above, and from here the fill uses a
        // connection of its own.
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            die("open");
        exec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, InsertCallSql, -1, &insert, nullptr);
        std::mt19937 random(4711);
        for (int n = 0; n < Calls; ++n) {
            const Call call = sampleCall(random, n);
            // The bound texts point into call, which lives until the end of the loop body and so
            // outlasts the step.
            BindCallRow(insert, call, call.seen);
            if (sqlite3_step(insert) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            // SQLite refuses to bind to a statement that has been stepped but not reset. Old
            // bindings survive the reset, but the next round overwrites all eight.
            sqlite3_reset(insert);
        }
        // Has to come before sqlite3_close, which refuses to close a connection that still has
        // statements.
        sqlite3_finalize(insert);
        exec(db, "COMMIT");
        sqlite3_close(db); // the last connection: the WAL goes into the file and is removed
        // Copies the main file alone, so it must follow the close: rows still in a WAL would be
        // missing from the floor's copy.
        std::filesystem::copy_file(path, floorPath);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on first use and removed after main has returned. The first caller pays for the whole
// fill, so a case must reach this before it starts its clock.
Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<Journal> openJournal() {
    OpenResult opened = Journal::Open(fixture().path);
    if (!opened)
        die(opened.error);
    return std::move(opened.journal);
}

// The writes of whatever ran before (the fixture, the other Add benchmark with its 16 MB WAL) are flushed
// first: otherwise their writeback lands on the Adds of whichever benchmark runs second.
void settleDisk() {
    ::sync();
}

void BM_Add(benchmark::State& state) {
    auto journal = openJournal();
    settleDisk();
    // Same seed and same first n as BM_AddFloor, so both insert identical calls. n carries on
    // where the fill stopped at Calls - 1.
    std::mt19937 random(815);
    std::vector<double> samples;
    std::int64_t n = Calls;
    for (auto _ : state) {
        Call call = sampleCall(random, n++);
        // The samples leave out making the call, whereas Google Benchmark's own figure for the
        // loop includes it.
        const auto start = Clock::now();
        Result added = journal->Add(call);
        samples.push_back(toSeconds(Clock::now() - start));
        if (!added)
            die(added.error);
    }
    if (journal->Count({}).value != Calls)
        die("the cap did not hold the journal at its size");
    // The name is the key under which summary() looks the figure up; one that does not match
    // prints as "-".
    record("add", samples);
}
BENCHMARK(BM_Add)->Unit(benchmark::kMicrosecond)->Iterations(Adds);

void BM_AddFloor(benchmark::State& state) {
    sqlite3* db = nullptr;
    if (sqlite3_open(fixture().floorPath.c_str(), &db) != SQLITE_OK)
        die("open floor");
    exec(db, "PRAGMA journal_mode=WAL");
    // Unlike WAL mode, which is stored in the file, this and the next setting hold only for the
    // connection. With NORMAL in WAL mode a commit does not wait for the disk; syncing is left to
    // checkpoints.
    exec(db, "PRAGMA synchronous=NORMAL");
    // Counted in pages: 4,000 of SQLite's default 4 KiB are about 16 MB. The commit that reaches
    // the limit runs the checkpoint itself, so its cost shows up in single slow samples.
    exec(db, "PRAGMA wal_autocheckpoint=4000");
    // Prepared once ahead of the loop, so that parsing SQL is not part of the floor.
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *trim = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, InsertCallSql, -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM calls WHERE id <= ?", -1, &trim, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    settleDisk();
    std::mt19937 random(815);
    std::vector<double> samples;
    std::int64_t n = Calls;
    std::int64_t trimmedUpTo = 0;
    for (auto _ : state) {
        const Call call = sampleCall(random, n++);
        const auto start = Clock::now();
        sqlite3_step(begin);
        sqlite3_reset(begin);
        BindCallRow(insert, call, call.seen);
        if (sqlite3_step(insert) != SQLITE_DONE)
            die(sqlite3_errmsg(db));
        sqlite3_reset(insert);
        // The oldest calls in batches of 100, as the journal deletes them.
        const std::int64_t excess = sqlite3_last_insert_rowid(db) - Calls;
        // True for one insert in a hundred, 50 of the 5,000. That is as many samples as lie from
        // the 99th percentile upwards, so the cost of the deletes shows there and hardly in the
        // median.
        if (excess > trimmedUpTo) {
            sqlite3_bind_int64(trim, 1, excess + 99);
            sqlite3_step(trim);
            sqlite3_reset(trim);
            trimmedUpTo = excess + 99;
        }
        if (sqlite3_step(commit) != SQLITE_DONE)
            die(sqlite3_errmsg(db));
        sqlite3_reset(commit);
        samples.push_back(toSeconds(Clock::now() - start));
    }
    for (sqlite3_stmt* stmt : {begin, insert, trim, commit})
        sqlite3_finalize(stmt);
    sqlite3_close(db);
    record("add floor", samples);
}
BENCHMARK(BM_AddFloor)->Unit(benchmark::kMicrosecond)->Iterations(Adds);

void BM_Open(benchmark::State& state) {
    // Builds the database now; otherwise, when this case runs alone, the fill would land in the
    // first sample.
    fixture();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Closed at the end of the round, after the sample is taken, so closing is not part of the
        // figure.
        auto journal = openJournal();
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("open", samples);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(20);

// The connection is opened once outside the loop, so this times the check alone, while "open" also
// contains opening the file.
void BM_QuickCheckFloor(benchmark::State& state) {
    sqlite3* db = nullptr;
    if (sqlite3_open(fixture().path.c_str(), &db) != SQLITE_OK)
        die("open");
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        exec(db, "PRAGMA quick_check");
        samples.push_back(toSeconds(Clock::now() - start));
    }
    sqlite3_close(db);
    record("quick_check", samples);
}
BENCHMARK(BM_QuickCheckFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

// A query timed on its own each time; the answer's size must be what the journal holds.
template <typename Run> void timed(benchmark::State& state, const char* name, Run run) {
    auto journal = openJournal();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        // run returns a number of rows or a count, negative for failure. A result it fetches is
        // also destroyed inside it, so freeing the calls is part of the sample.
        const std::int64_t got = run(*journal);
        samples.push_back(toSeconds(Clock::now() - start));
        if (got < 0)
            die(std::string(name) + " failed");
        state.counters["rows"] = static_cast<double>(got);
    }
    record(name, samples);
}

// Failure has to be -1 because 0 is a valid answer, an empty result.
std::int64_t rows(const QueryResult& result) {
    return result ? static_cast<std::int64_t>(result.calls.size()) : -1;
}

void BM_QueryAll(benchmark::State& state) {
    timed(state, "query all", [](Journal& j) { return rows(j.Query(Filter{})); });
}
BENCHMARK(BM_QueryAll)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_QueryFirstPage(benchmark::State& state) {
    timed(state, "page 0", [](Journal& j) { return rows(j.Query(Filter{}, 0, 100)); });
}
BENCHMARK(BM_QueryFirstPage)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_QueryMiddlePage(benchmark::State& state) {
    timed(state, "page 50000", [](Journal& j) { return rows(j.Query(Filter{}, 50000, 100)); });
}
BENCHMARK(BM_QueryMiddlePage)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_QueryByNamePage(benchmark::State& state) {
    Filter byName;
    byName.column = SortColumn::Name;
    byName.descending = false;
    timed(state, "page 50000 by name", [byName](Journal& j) { return rows(j.Query(byName, 50000, 100)); });
}
BENCHMARK(BM_QueryByNamePage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_QueryByCallerAll(benchmark::State& state) {
    Filter byCaller;
    byCaller.column = SortColumn::Caller;
    // Only the column is set; the direction stays at Filter's default.
    timed(state, "all by caller", [byCaller](Journal& j) { return rows(j.Query(byCaller)); });
}
BENCHMARK(BM_QueryByCallerAll)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FilterPage(benchmark::State& state) {
    Filter filter;
    // Occurs in no generated MSN, type or timestamp, only by chance in callers and in numbered
    // names such as "Teilnehmer 51234 Meier", so matches are rare.
    filter.text = "1234";
    timed(state, "filter page", [filter](Journal& j) { return rows(j.Query(filter, 0, 100)); });
}
BENCHMARK(BM_FilterPage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FilterAll(benchmark::State& state) {
    Filter filter;
    // The MSN of every call with n % 5 == 1, about 20,000 rows, so this measures a filter with a
    // large answer.
    filter.text = "4712";
    timed(state, "filter all", [filter](Journal& j) { return rows(j.Query(filter)); });
}
BENCHMARK(BM_FilterAll)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FilterCount(benchmark::State& state) {
    Filter filter;
    filter.text = "1234";
    timed(state, "filter count", [filter](Journal& j) {
        Result r = j.Count(filter);
        return r ? r.value : -1;
    });
}
BENCHMARK(BM_FilterCount)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Count(benchmark::State& state) {
    timed(state, "count", [](Journal& j) {
        Result r = j.Count({});
        return r ? r.value : -1;
    });
}
BENCHMARK(BM_Count)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_UnseenCount(benchmark::State& state) {
    // The fill marks every third call as seen, which leaves 66,666 of 100,000 to count.
    timed(state, "unseen count", [](Journal& j) {
        Result r = j.UnseenCount();
        return r ? r.value : -1;
    });
}
BENCHMARK(BM_UnseenCount)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ToCsv(benchmark::State& state) {
    auto journal = openJournal();
    // Fetched once outside the loop, so the samples hold only the formatting.
    QueryResult all = journal->Query(Filter{});
    if (!all)
        die(all.error);
    std::vector<double> samples;
    std::size_t size = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::string csv = ToCsv(all.calls);
        samples.push_back(toSeconds(Clock::now() - start));
        size = csv.size();
        benchmark::DoNotOptimize(csv.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    record("csv", samples);
}
BENCHMARK(BM_ToCsv)->Unit(benchmark::kMillisecond)->Iterations(5);

void summary() {
    std::printf("\ncall journal of %d calls                 ours        reference                limit\n",
                Calls);
    auto row = [](const char* what, const std::string& ours, const std::string& reference,
                  const char* limit) {
        std::printf("%-40s %-11s %-24s %s\n", what, ours.c_str(), reference.c_str(), limit);
    };
    row("Add, median", show("add"), show("add floor") + " (bare SQLite)", "-");
    row("Add, 99th percentile", show("add", Pick::P99), show("add floor", Pick::P99) + " (bare SQLite)",
        "2 ms");
    row("Add, 99.9th percentile", show("add", Pick::P999), show("add floor", Pick::P999) + " (bare SQLite)",
        "-");
    // Indexing the map creates a zero entry for a case that did not run, so this prints 0 rather
    // than "-". It stays below the rows for the same two names, whose show() would otherwise find
    // that entry.
    std::printf("%-40s %-11zu %-24s %s\n", "Adds over 2 ms", figures()["add"].over2ms,
                (std::to_string(figures()["add floor"].over2ms) + " (bare SQLite)").c_str(), "-");
    row("Open (with quick_check)", show("open"), show("quick_check") + " (quick_check)", "300 ms");
    row("Query all, newest first", show("query all"), "-", "-");
    row("Query all, by caller", show("all by caller"), "-", "-");
    row("page of 100, newest first", show("page 0"), "-", "50 ms");
    row("page of 100 at 50,000, newest first", show("page 50000"), "-", "50 ms");
    row("page of 100 at 50,000, by name", show("page 50000 by name"), "-", "50 ms");
    row("filter \"1234\", first page of 100", show("filter page"), "-", "50 ms");
    row("filter \"1234\", count", show("filter count"), "-", "50 ms");
    row("filter \"4712\" (MSN), all", show("filter all"), "-", "-");
    row("Count, all", show("count"), "-", "-");
    row("UnseenCount", show("unseen count"), "-", "-");
    row("ToCsv, 100,000 calls", show("csv"), "-", "-");
    std::printf("(medians; Add of %d each, timed one by one; worst query of its runs:", Adds);
    double worst = 0;
    // Skips the writes, the start-up and the cases that fetch everything; a new case of that sort
    // must be added here. With 20 or 50 samples the 99th percentile is the last index, 19 or 49,
    // and so the slowest run.
    for (const auto& [name, f] : figures())
        if (name != "add" && name != "add floor" && name != "csv" && name != "open" &&
            name != "quick_check" && name != "query all" && name != "all by caller" && name != "filter all")
            worst = std::max(worst, f.p99Seconds);
    std::printf(" %s for the paged ones)\n", duration(worst).c_str());
    std::error_code ec;
    std::printf("database file %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(fixture().path, ec)) / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    return benchfigures::runThenSummarize(argc, argv, summary);
}
