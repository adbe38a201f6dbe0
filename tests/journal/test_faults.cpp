// The journal's file as a user meets it: a folder that takes no file, a read-only journal, a folder or
// some other file where the journal should be, a damaged journal, one held by another program, a full
// disk. Each time Open or Add gives a sentence that names the file, in bounded time, the file is left as
// it was, and where the fault goes away the journal goes on.
#include "journal/journal.h"
#include "stage/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace journal;
using testsupport::ReadWholeFile;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteWholeFile;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

Call makeCall(int i, std::string name = "Hans Meier") {
    Call call;
    call.receivedMs = 1765800000000 + i;
    call.timestamp = "15.12.26 14:00";
    call.msn = "4711";
    call.caller = "030 " + std::to_string(1000000 + i);
    call.type = "Telefon";
    call.name = std::move(name);
    call.via = "UDP";
    return call;
}

// A journal with a few calls, closed again (so everything is in the main file).
void makeJournal(const std::string& path, int calls) {
    OpenResult opened = Journal::Open(path);
    ASSERT_TRUE(opened) << opened.error;
    for (int i = 0; i < calls; ++i) {
        Call call = makeCall(i);
        ASSERT_TRUE(opened.journal->Add(call));
    }
}

// "ok" or the error of Open, run in a child (as "nobody" when asked and the test runs as root).
testsupport::ChildRun openInChild(const std::string& path, bool asNobody) {
    return RunInChild(
        [path] {
            OpenResult opened = Journal::Open(path);
            return opened ? std::string("ok") : opened.error;
        },
        5000, asNobody);
}

bool mentions(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir.path().c_str(), 0755); }
    TempDir dir;
};

// --- files that cannot be written -----------------------------------------------------------------------

TEST_F(FaultTest, ReadOnlyJournalIsReportedAndLeftAlone) {
    // Root writes any file, so the journal belongs to "nobody" and is opened as "nobody"; an ordinary
    // user opens a read-only file of its own.
    const bool root = ::geteuid() == 0;
    const std::string folder = dir.file("home");
    fs::create_directory(folder);
    const std::string path = folder + "/Ringcast_Client.db";
    makeJournal(path, 3);
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), testsupport::NobodyId, testsupport::NobodyId), 0);
        ASSERT_EQ(::chown(path.c_str(), testsupport::NobodyId, testsupport::NobodyId), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string before = ReadWholeFile(path);

    auto run = openInChild(path, true);
    if (!run.droppedUser)
        GTEST_SKIP() << "cannot run a child as uid 65534 here";
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.output, "Die Anrufliste \"" + path + "\" ist schreibgeschützt: Permission denied");
    EXPECT_TRUE(ReadWholeFile(path) == before) << "the file was changed";
}

TEST_F(FaultTest, FilesThatCannotBecomeAJournal) {
    const bool root = ::geteuid() == 0;
    const std::string locked = dir.file("locked");
    fs::create_directory(locked);
    ::chmod(locked.c_str(), root ? 0755 : 0555); // root's folder: "nobody" may not write in it
    fs::create_directory(dir.file("folder.db"));
    WriteWholeFile(dir.file("ringcast"), "a file where the folder belongs");
    struct Case {
        const char* what;
        std::string path;
        std::string error; // the whole sentence
    };
    const Case cases[] = {
        {"folder without write permission", locked + "/Ringcast_Client.db",
         "Die Anrufliste \"" + locked +
             "/Ringcast_Client.db\" konnte nicht angelegt werden: unable to open database file (Permission "
             "denied)"},
        {"missing folder", dir.file("gone/Ringcast_Client.db"),
         "Die Anrufliste \"" + dir.file("gone/Ringcast_Client.db") +
             "\" konnte nicht angelegt werden: unable to open database file (No such file or directory)"},
        {"a file where the folder belongs", dir.file("ringcast/Ringcast_Client.db"),
         "Die Anrufliste \"" + dir.file("ringcast/Ringcast_Client.db") +
             "\" konnte nicht angelegt werden: unable to open database file (Not a directory)"},
        {"a folder at the path", dir.file("folder.db"),
         "Die Anrufliste \"" + dir.file("folder.db") + "\" konnte nicht angelegt werden: Is a directory"},
    };
    for (const Case& c : cases) {
        auto run = openInChild(c.path, true);
        if (!run.droppedUser)
            GTEST_SKIP() << "cannot run a child as uid 65534 here";
        ASSERT_TRUE(run.finished) << c.what;
        EXPECT_EQ(run.output, c.error) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_TRUE(fs::is_directory(dir.file("folder.db")));
}

// --- files that are not a journal -----------------------------------------------------------------------

TEST_F(FaultTest, DamagedOrForeignFilesAreRefusedUntouched) {
    std::mt19937 random(2727);
    std::string noise(8192, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());

    // A real journal, cut in half: the header promises pages that are not there.
    const std::string real = dir.file("real.db");
    makeJournal(real, 3000);
    const std::string whole = ReadWholeFile(real);
    ASSERT_GT(whole.size(), 100000u);

    // A real journal with one page of its table overwritten.
    std::string scribbled = whole;
    for (std::size_t i = 0; i < 4096; ++i)
        scribbled[whole.size() / 2 + i] = static_cast<char>(random());

    // Another program's SQLite database, and a journal of a newer program.
    auto sqlFile = [&](const std::string& name, const char* sql) {
        const std::string path = dir.file(name);
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        return ReadWholeFile(path);
    };
    const std::string foreign = sqlFile("foreign.db", "CREATE TABLE contacts(name TEXT)");
    const std::string newer = sqlFile("newer.db", "PRAGMA user_version = 3");

    struct Case {
        const char* what;
        std::string content;
        std::string error; // after the path
    };
    const Case cases[] = {
        {"random bytes", noise, " ist keine Anrufliste oder ist beschädigt: file is not a database"},
        {"a text file", "[optionen]\r\nport=2727\r\n",
         " ist keine Anrufliste oder ist beschädigt: file is not a database"},
        {"cut in half", whole.substr(0, whole.size() / 2), " ist beschädigt: "},
        {"a page overwritten", scribbled, " ist beschädigt: "},
        {"another program's database", foreign, " ist keine Anrufliste: sie enthält andere Tabellen"},
        {"a newer journal", newer, " stammt von einer neueren Programmversion (Version 3)"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("Ringcast_Client.db");
        WriteWholeFile(path, c.content);
        const auto started = Clock::now();
        OpenResult opened = Journal::Open(path);
        const auto took = Clock::now() - started;
        EXPECT_FALSE(opened) << c.what;
        EXPECT_TRUE(mentions(opened.error, "\"" + path + "\"" + c.error)) << c.what << ": " << opened.error;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
        EXPECT_TRUE(ReadWholeFile(path) == c.content) << c.what << ": the file was changed";
        fs::remove(path);
        fs::remove(path + "-wal");
        fs::remove(path + "-shm");
    }
}

// Bytes 18 and 19 of an SQLite file: 1 for the rollback journal, 2 for WAL. Another program relies on them.
std::string headerModes(const std::string& bytes) {
    if (bytes.size() < 20)
        return "short";
    return std::to_string(static_cast<unsigned char>(bytes[18])) + "/" +
           std::to_string(static_cast<unsigned char>(bytes[19]));
}

TEST_F(FaultTest, AnotherProgramsDatabaseIsRefusedWithoutAByteChanged) {
    // Databases of other programs, some with a user_version of their own (many programs set one), one
    // even with a table called like ours; each at the journal's path itself and behind a symlink there,
    // as a user who points the client's file at the wrong place makes it.
    struct Case {
        const char* what;
        const char* sql;
    };
    const Case cases[] = {
        {"no version", "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES ('Erika')"},
        {"version 1", "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES ('Erika'); "
                      "PRAGMA user_version = 1"},
        {"version 1, a table calls of its own", "CREATE TABLE calls(id INTEGER PRIMARY KEY, who TEXT, at "
                                                "INTEGER); INSERT INTO calls VALUES (1, 'x', 2); "
                                                "PRAGMA user_version = 1"},
    };
    for (const Case& c : cases) {
        for (const bool throughLink : {false, true}) {
            const std::string what = std::string(c.what) + (throughLink ? ", through a symlink" : "");
            const std::string other = dir.file("other/contacts.db");
            fs::create_directories(dir.file("other"));
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
            const std::string before = ReadWholeFile(other);
            ASSERT_EQ(headerModes(before), "1/1");

            const std::string path = throughLink ? dir.file("Ringcast_Client.db") : other;
            if (throughLink)
                fs::create_symlink(other, path);
            OpenResult opened = Journal::Open(path);
            EXPECT_FALSE(opened) << what;
            EXPECT_EQ(opened.error,
                      "Die Datei \"" + path + "\" ist keine Anrufliste: sie enthält andere Tabellen")
                << what;
            opened.journal.reset();
            const std::string after = ReadWholeFile(other);
            EXPECT_EQ(headerModes(after), "1/1") << what << ": switched to WAL";
            EXPECT_TRUE(after == before) << what << ": the file was changed";
            EXPECT_FALSE(fs::exists(other + "-wal")) << what;
            fs::remove_all(dir.file("other"));
            fs::remove(path);
        }
    }
}

TEST_F(FaultTest, AnEmptyOrMissingFileBecomesAJournalAlsoThroughASymlink) {
    fs::create_directories(dir.file("target"));
    struct Case {
        const char* what;
        std::string target; // where the journal ends up
        std::string path;   // what Open is given
        bool empty;         // an empty file is there beforehand
    };
    const Case cases[] = {
        {"missing", dir.file("missing.db"), dir.file("missing.db"), false},
        {"empty", dir.file("empty.db"), dir.file("empty.db"), true},
        {"empty behind a symlink", dir.file("target/empty.db"), dir.file("link-empty.db"), true},
        {"missing behind a symlink", dir.file("target/missing.db"), dir.file("link-missing.db"), false},
    };
    for (const Case& c : cases) {
        if (c.empty)
            WriteWholeFile(c.target, "");
        if (c.path != c.target)
            fs::create_symlink(c.target, c.path);
        {
            OpenResult opened = Journal::Open(c.path);
            ASSERT_TRUE(opened) << c.what << ": " << opened.error;
            Call call = makeCall(1);
            ASSERT_TRUE(opened.journal->Add(call)) << c.what;
        }
        EXPECT_EQ(headerModes(ReadWholeFile(c.target)), "2/2") << c.what << ": a journal in WAL";
        OpenResult again = Journal::Open(c.path);
        ASSERT_TRUE(again) << c.what << ": " << again.error;
        EXPECT_EQ(again.journal->Count({}).value, 1) << c.what;
    }
}

// --- a journal held by another program ------------------------------------------------------------------

// A second program that holds the journal in a transaction until it is killed.
class Holder {
public:
    Holder(const std::string& path, bool exclusiveMode) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            sqlite3* db = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
                ::_exit(3);
            // exclusiveMode keeps every other program out, readers too; otherwise readers may go on
            // beside the writer, as WAL allows.
            if (exclusiveMode && sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr))
                ::_exit(4);
            if (sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE calls SET seen = 1 WHERE id = 1", nullptr, nullptr,
                             nullptr) != SQLITE_OK)
                ::_exit(5);
            const char ready = 'r';
            if (::write(fds[1], &ready, 1) != 1)
                ::_exit(6);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        char ready = 0;
        m_holding = m_pid > 0 && ::read(fds[0], &ready, 1) == 1;
        ::close(fds[0]);
    }
    ~Holder() { release(); }
    void release() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

TEST_F(FaultTest, WritesNeverWaitForAnotherProgramAndReadsGoOnBesideIt) {
    // The client writes on the thread that announces calls: a journal that another program holds must
    // not hold up the next announcement, so a write gives up at once and says it may be tried again.
    const std::string path = dir.file("Ringcast_Client.db");
    makeJournal(path, 3);
    Holder holder(path, false);
    ASSERT_TRUE(holder.holding());

    OpenResult opened = Journal::Open(path);
    ASSERT_TRUE(opened) << opened.error; // reading goes on beside a writer
    Journal& journal = *opened.journal;
    std::vector<Call> two = {makeCall(10), makeCall(11)};
    const Print print{1, 2, 3};
    struct Write {
        const char* what;
        std::function<Result()> run;
        std::string error;
    };
    const Write writes[] = {
        {"Add",
         [&] {
             Call call = makeCall(10);
             return journal.Add(call);
         },
         "Der Anruf konnte nicht in die Anrufliste \"" + path + "\" eingetragen werden: database is locked"},
        {"AddAll", [&] { return journal.AddAll(two); },
         "Der Anruf konnte nicht in die Anrufliste \"" + path + "\" eingetragen werden: database is locked"},
        {"RememberSeen", [&] { return journal.RememberSeen(print, 2000, 1000); },
         "Die Anrufliste \"" + path + "\" konnte nicht geändert werden: database is locked"},
    };
    for (const Write& write : writes) {
        const auto started = Clock::now();
        const Result result = write.run();
        const auto took = Clock::now() - started;
        EXPECT_FALSE(result) << write.what;
        EXPECT_TRUE(result.busy) << write.what;
        EXPECT_EQ(result.error, write.error) << write.what;
        EXPECT_LT(took, std::chrono::milliseconds(20)) << write.what;
    }
    EXPECT_EQ(two[0].id, 0) << "no id for a call that was not stored";
    QueryResult calls = journal.Query({});
    ASSERT_TRUE(calls) << calls.error;
    EXPECT_EQ(calls.calls.size(), 3u);
    SeenResult seen = journal.LoadSeen(0);
    ASSERT_TRUE(seen) << seen.error;
    EXPECT_TRUE(seen.seen.empty());

    // Once the other program is gone, the same journal takes the calls, in one go.
    holder.release();
    Result added = journal.AddAll(two);
    EXPECT_TRUE(added) << added.error;
    EXPECT_FALSE(added.busy);
    EXPECT_EQ(journal.Count({}).value, 5);
    EXPECT_TRUE(journal.RememberSeen(print, 2000, 1000));
    EXPECT_EQ(journal.LoadSeen(0).seen.size(), 1u);
}

TEST_F(FaultTest, AJournalOpenedWhileAnotherProgramWritesLearnsShownCallsLater) {
    // A journal of the first version (no list of shown calls), held by another program while the client
    // starts: the client opens it all the same and adds the list with its first write after the other
    // program has gone.
    const std::string path = dir.file("Ringcast_Client.db");
    makeJournal(path, 3);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE shown", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    Holder holder(path, false);
    ASSERT_TRUE(holder.holding());
    const auto started = Clock::now();
    OpenResult opened = Journal::Open(path);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(Journal::BusyTimeoutMs * 5));
    SeenResult seen = opened.journal->LoadSeen(0);
    ASSERT_TRUE(seen) << seen.error;
    EXPECT_TRUE(seen.seen.empty());
    EXPECT_TRUE(opened.journal->RememberSeen(Print{9}, 2000, 1000).busy);
    holder.release();
    ASSERT_TRUE(opened.journal->RememberSeen(Print{9}, 2000, 1000));
    EXPECT_EQ(opened.journal->LoadSeen(0).seen, (std::vector<Seen>{{Print{9}, 2000}}));
}

TEST_F(FaultTest, OpenGivesUpOnAJournalAnotherProgramKeepsToItself) {
    const std::string path = dir.file("Ringcast_Client.db");
    makeJournal(path, 3);
    Holder holder(path, true);
    ASSERT_TRUE(holder.holding());

    const auto started = Clock::now();
    OpenResult opened = Journal::Open(path);
    const auto took = Clock::now() - started;
    EXPECT_FALSE(opened);
    EXPECT_TRUE(
        mentions(opened.error, "Die Anrufliste \"" + path + "\" wird von einem anderen Programm benutzt: "))
        << opened.error;
    EXPECT_LT(took, std::chrono::milliseconds(Journal::BusyTimeoutMs * 5));

    holder.release();
    opened = Journal::Open(path);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(opened.journal->Count({}).value, 3);
}

// --- a full disk ----------------------------------------------------------------------------------------

// Runs in a child of its own. A small tmpfs in a mount namespace of the child's own is a real full disk
// (ENOSPC); where that cannot be mounted (no CAP_SYS_ADMIN), RLIMIT_FSIZE with SIGXFSZ ignored makes every
// write beyond the limit fail with EFBIG, which SQLite meets in the same places.
std::string fullDiskScenario(const std::string& folder) {
    std::string how = "tmpfs";
    std::function<void()> fill, makeRoom;
    const std::string filler = folder + "/filler";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k") == 0) {
        fill = [filler] {
            int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        };
        makeRoom = [filler] { ::unlink(filler.c_str()); };
    } else {
        how = "rlimit";
        std::signal(SIGXFSZ, SIG_IGN);
        fill = [] {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 0;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
        makeRoom = [] {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
    }
    std::string out = how;
    const std::string path = folder + "/Ringcast_Client.db";

    // A new journal on a full disk.
    fill();
    OpenResult opened = Journal::Open(path);
    out += "|" + (opened ? std::string("opened") : opened.error);
    opened.journal.reset();
    makeRoom();
    ::unlink(path.c_str());

    // A journal that fills the disk: calls with long names until one does not fit.
    opened = Journal::Open(path);
    if (!opened)
        return out + "|" + opened.error;
    Journal& journal = *opened.journal;
    int added = 0;
    Result result;
    if (how == "rlimit") {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 256 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    } else {
        // Leaves about 192 KiB free.
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(64 * 1024, 'f');
        for (int i = 0; i < 4; ++i)
            if (::write(fd, block.data(), block.size()) < 0)
                break;
        ::close(fd);
    }
    for (; added < 10000; ++added) {
        Call call = makeCall(added, std::string(3000, 'N'));
        result = journal.Add(call);
        if (!result)
            break;
    }
    out += "|" + std::to_string(added) + "|" + result.error;
    // What was stored is still there and readable.
    Result count = journal.Count({});
    out += "|" + (count ? std::to_string(count.value) : count.error);

    // Room again: the same journal goes on, and a fresh start finds it intact.
    makeRoom();
    Call call = makeCall(added);
    result = journal.Add(call);
    out += "|" + (result ? std::string("added") : result.error);
    opened.journal.reset();
    opened = Journal::Open(path);
    count = opened ? opened.journal->Count({}) : Result{false, opened.error, 0};
    out += "|" + (count ? std::to_string(count.value) : count.error);
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(text.substr(start, bar - start));
    fields.push_back(text.substr(start));
    return fields;
}

TEST_F(FaultTest, FullDiskIsReportedAndTheJournalGoesOnWhenThereIsRoom) {
    const std::string folder = dir.file("disk");
    fs::create_directory(folder);
    auto run = RunInChild([folder] { return fullDiskScenario(folder); }, 60000);
    ASSERT_TRUE(run.finished) << run.output;
    const std::vector<std::string> fields = split(run.output);
    ASSERT_EQ(fields.size(), 7u) << run.output;
    std::printf("full disk through %s: %s calls fitted\nopen: %s\nadd: %s\n", fields[0].c_str(),
                fields[2].c_str(), fields[1].c_str(), fields[3].c_str());
    const std::string path = folder + "/Ringcast_Client.db";
    const std::string full = fields[0] == "tmpfs" ? "database or disk is full" : "";
    EXPECT_TRUE(mentions(fields[1], "Die Anrufliste \"" + path + "\" konnte nicht angelegt werden: " + full))
        << fields[1];
    const int added = std::stoi(fields[2]);
    EXPECT_GT(added, 0);
    EXPECT_LT(added, 10000) << "the disk never became full";
    EXPECT_TRUE(mentions(fields[3], "Der Anruf konnte nicht in die Anrufliste \"" + path +
                                        "\" eingetragen werden: " + full))
        << fields[3];
    EXPECT_EQ(fields[4], std::to_string(added));
    EXPECT_EQ(fields[5], "added");
    EXPECT_EQ(fields[6], std::to_string(added + 1));
}

} // namespace
