// Kill -9 while the client adds calls: a child adds calls as fast as it can and reports each call's id as
// soon as Add has returned; the test kills it at a random moment. Reopening must find the journal intact
// and every reported call in it, byte for byte (a call that Add confirmed is never lost to a crash of the
// program), and at most the one call that was committed but not yet reported besides.
//
// The child keeps at most Cap calls, so the kills also meet the deletion of the oldest calls and, now and
// then, a checkpoint of the WAL into the database file.
#include "journal/journal.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace journal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rounds = 60;
constexpr std::size_t Cap = 500;
constexpr std::int64_t TrimBatch = Cap / 100;

// The call with sequence number n: every field tells n, so a row mixed up with another shows.
Call callNumber(std::int64_t n) {
    Call call;
    call.receivedMs = 1765800000000 + n;
    call.timestamp = "15.12.26 " + std::to_string(n);
    call.msn = std::to_string(4700 + n % 10);
    call.caller = "030 " + std::to_string(n);
    call.type = n % 2 ? "Telefon" : "Fax";
    call.name =
        "Anruf <b>" + std::to_string(n) + "</b>" + std::string(static_cast<std::size_t>(n % 300), '\n');
    call.via = n % 3 ? "UDP" : "MQTT";
    return call;
}

struct Report {
    std::int64_t id;
    std::int64_t n;
};

// Adds calls n = first, first + 1, ... until killed; reports (id, n) of each after Add returned.
[[noreturn]] void addUntilKilled(const std::string& path, std::int64_t first, int fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test that died
    OpenResult opened = Journal::Open(path, Cap);
    if (!opened)
        ::_exit(3);
    const Report ready{0, 0};
    if (::write(fd, &ready, sizeof ready) != sizeof ready)
        ::_exit(4);
    for (std::int64_t n = first; n < first + 1000000; ++n) {
        Call call = callNumber(n);
        if (!opened.journal->Add(call))
            ::_exit(5);
        const Report report{call.id, n};
        if (::write(fd, &report, sizeof report) != sizeof report)
            ::_exit(6);
    }
    ::_exit(2);
}

std::string integrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return verdict;
}

TEST(JournalKillWrite, EveryConfirmedCallSurvivesSigkill) {
    testsupport::TempDir dir;
    const std::string path = dir.file("Ringcast_Client.db");
    std::mt19937 random(20261215);
    std::int64_t next = 1;
    std::int64_t reportedTotal = 0;
    int committedUnreported = 0, roundsWithoutReport = 0;

    for (int round = 0; round < Rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Up to 40 ms of adding: from none at all (the kill meets the opening) to a few thousand calls.
        const auto runFor = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            addUntilKilled(path, next, fds[1]);
        }
        ::close(fds[1]);

        std::vector<Report> reports;
        std::string pending;
        auto readSome = [&](int timeoutMs) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<std::size_t>(got));
            while (pending.size() >= sizeof(Report)) {
                Report r;
                std::memcpy(&r, pending.data(), sizeof r);
                pending.erase(0, sizeof r);
                reports.push_back(r);
            }
            return true;
        };
        // Wait for the child to be ready, then let it add for a while (reading, so it never blocks).
        while (reports.empty())
            ASSERT_TRUE(readSome(5000)) << "the child did not start (round " << round << ")";
        const auto until = Clock::now() + runFor;
        while (Clock::now() < until)
            readSome(1);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        while (readSome(0)) {
        }
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the adding child ended before the kill (status " << status << ", round " << round << ")";
        reports.erase(reports.begin()); // the ready mark

        ASSERT_EQ(integrityCheck(path), "ok") << "round " << round;
        OpenResult opened = Journal::Open(path, Cap);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error;
        QueryResult all = opened.journal->Query({"", SortColumn::Received, false, 0});
        ASSERT_TRUE(all) << all.error;
        ASSERT_LE(all.calls.size(), Cap);
        std::map<std::int64_t, Call> byId;
        for (const Call& call : all.calls)
            byId[call.id] = call;
        const std::int64_t newest = byId.empty() ? 0 : byId.rbegin()->first;

        if (reports.empty())
            ++roundsWithoutReport;
        else {
            const Report& last = reports.back();
            ASSERT_GE(newest, last.id) << "round " << round << ": the last confirmed call is missing";
            // Only the call between commit and report may be there unreported.
            ASSERT_LE(newest, last.id + 1) << "round " << round;
            committedUnreported += newest == last.id + 1;
            for (const Report& r : reports) {
                // The cap drops the oldest calls a batch (a hundredth of the cap) at a time, so a full journal
                // keeps only the newest Cap - batch + 1 calls for certain.
                if (r.id <= newest - static_cast<std::int64_t>(Cap) + TrimBatch)
                    continue; // dropped by the cap since
                auto found = byId.find(r.id);
                ASSERT_NE(found, byId.end()) << "round " << round << ": confirmed call " << r.id << " lost";
                Call expected = callNumber(r.n);
                expected.id = r.id;
                ASSERT_EQ(found->second, expected) << "round " << round << ": call " << r.id << " differs";
            }
            reportedTotal += static_cast<std::int64_t>(reports.size());
            next = reports.back().n + 2; // past the one that may be committed unreported
        }
        // Every call in the journal is one the child made, whole: its fields all tell the same number.
        for (const auto& [id, call] : byId) {
            const std::int64_t n = call.receivedMs - 1765800000000;
            Call expected = callNumber(n);
            expected.id = id;
            ASSERT_EQ(call, expected) << "round " << round << ": call " << id << " is not whole";
        }
    }
    std::printf("%d rounds: %lld calls confirmed; %d kills between a commit and its report; %d kills before "
                "the first call\n",
                Rounds, static_cast<long long>(reportedTotal), committedUnreported, roundsWithoutReport);
    // Kills that never met a child in the middle of adding would prove nothing.
    EXPECT_GT(reportedTotal, static_cast<std::int64_t>(Rounds) * 10);
}

} // namespace
