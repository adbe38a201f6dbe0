#include "journal/journal.h"

#include "stage/files.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace journal {

namespace {

// Raised by user_version when the table layout changes; a journal written by a newer program is refused
// rather than half understood. The table of shown calls came later without raising it: a program that
// does not know the table leaves it alone, so both versions go on using the same file. Version 2 added the
// calls' outcome; a journal of version 1 gets the column when it is opened.
constexpr int SchemaVersion = 2;

// The ids come from AUTOINCREMENT so that an id is never given twice, not even after the newest calls were
// deleted: a window that still shows a deleted call can never mark or delete a newer one by mistake.
// calls_received serves the newest-first order (its entries carry the id, so ties keep arrival order);
// calls_unseen holds only the unseen calls, so counting and marking them does not walk the whole table.
constexpr const char* CreateSchema = R"(
CREATE TABLE calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received INTEGER NOT NULL,
    stamp TEXT NOT NULL,
    msn TEXT NOT NULL,
    caller TEXT NOT NULL,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    via TEXT NOT NULL,
    seen INTEGER NOT NULL DEFAULT 0,
    outcome TEXT NOT NULL DEFAULT ''
);
CREATE INDEX calls_received ON calls(received);
CREATE INDEX calls_unseen ON calls(seen) WHERE seen = 0;
PRAGMA user_version = 2;
)";

// The calls the client has shown, so that a recorded call sent again after a restart is not shown again.
// The ids give the order in which they were remembered, so the oldest go first when there are too many.
constexpr const char* CreateShown = R"(
CREATE TABLE IF NOT EXISTS shown (
    id INTEGER PRIMARY KEY,
    print BLOB NOT NULL UNIQUE,
    until_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS shown_until ON shown(until_ms);
)";

// A journal of version 1 gains the column of outcomes; its calls keep theirs unknown.
constexpr const char* AddOutcome = R"(
ALTER TABLE calls ADD COLUMN outcome TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 2;
)";

constexpr const char* Columns = "id, received, stamp, msn, caller, type, name, via, seen, outcome";
// The columns of our tables as columnsOf gives them.
constexpr const char* CallsLayout = "id,received,stamp,msn,caller,type,name,via,seen,outcome";
constexpr const char* CallsLayoutV1 = "id,received,stamp,msn,caller,type,name,via,seen";
constexpr const char* ShownLayout = "id,print,until_ms";

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

bool isBusy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool isNotADatabase(int code) {
    return (code & 0xff) == SQLITE_NOTADB;
}

bool isDamaged(int code) {
    return (code & 0xff) == SQLITE_CORRUPT;
}

// Why no new file can be made at path: SQLite retries a failed create as a read-only open, so the system
// reason it keeps is that of the retry ("No such file or directory"), not the one that matters.
int whyNoNewFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // A file where the folder belongs would read as a missing permission below, which sends the user to
    // the wrong place.
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return ENOTDIR;
    return ::access(folder.c_str(), W_OK | X_OK) != 0 ? errno : 0;
}

// SQLite's message, and for a failure of the system below it the system's own reason: "unable to open
// database file" alone does not tell a missing folder from a missing permission.
std::string reasonOf(sqlite3* db, int code) {
    std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    const int system = db ? sqlite3_system_errno(db) : 0;
    if (system != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL))
        reason += std::string(" (") + std::strerror(system) + ")";
    return reason;
}

// A prepared statement that is finalized whatever happens.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        m_code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int code() const { return m_code; }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_code = SQLITE_OK;
};

// Texts go in with their length and come back with it: embedded NUL and bytes that are not UTF-8 are kept,
// as the database's encoding is UTF-8 and SQLite converts nothing then.
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* stmt, int index) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
    const int size = sqlite3_column_bytes(stmt, index);
    return data && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The call in the columns of Columns, from column `first` on.
Call readCall(sqlite3_stmt* stmt, int first = 0) {
    Call call;
    call.id = sqlite3_column_int64(stmt, first);
    call.receivedMs = sqlite3_column_int64(stmt, first + 1);
    call.timestamp = columnText(stmt, first + 2);
    call.msn = columnText(stmt, first + 3);
    call.caller = columnText(stmt, first + 4);
    call.type = columnText(stmt, first + 5);
    call.name = columnText(stmt, first + 6);
    call.via = columnText(stmt, first + 7);
    call.seen = sqlite3_column_int(stmt, first + 8) != 0;
    call.outcome = columnText(stmt, first + 9);
    return call;
}

// Runs a statement that returns one integer (a pragma or a count).
int singleInteger(sqlite3* db, const char* sql, std::int64_t& value) {
    Statement stmt(db, sql);
    if (stmt.code() != SQLITE_OK)
        return stmt.code();
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    value = sqlite3_column_int64(stmt.get(), 0);
    return SQLITE_OK;
}

// The names of a table's columns in order, joined by commas; empty when there is no such table.
// Takes one step of the journal's layout in a transaction of its own: `step` when the journal still has the
// version `from` (another client started at the same moment may have taken it meanwhile), then `always` when
// given. `version` becomes the version the journal had. A failed step leaves its transaction open, so that
// the caller can read the reason before it rolls back.
int upgradeFrom(sqlite3* db, std::int64_t from, const char* step, const char* always, std::int64_t& version) {
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = singleInteger(db, "PRAGMA user_version", version);
    if (rc == SQLITE_OK && version == from)
        rc = sqlite3_exec(db, step, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && always)
        rc = sqlite3_exec(db, always, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return rc;
}

int columnsOf(sqlite3* db, const char* table, std::string& columns) {
    columns.clear();
    Statement stmt(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    int rc = stmt.code();
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (!columns.empty())
            columns += ',';
        columns += columnText(stmt.get(), 0);
        rc = SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// ASCII letters folded, everything else as it is.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether haystack contains needle (already folded), ASCII letters folded.
bool containsFolded(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size())
        return false;
    const char first = needle.front();
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        const char c = haystack[i];
        if (c != first && c != firstUpper)
            continue;
        std::size_t k = 1;
        while (k < needle.size() && foldAscii(haystack[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

std::string_view valueText(sqlite3_value* value) {
    const auto* data = static_cast<const char*>(sqlite3_value_blob(value));
    const int size = sqlite3_value_bytes(value);
    return data && size > 0 ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

// journal_match(needle, a, b, ...): whether any of the texts contains the folded needle. Our own function
// rather than LIKE or instr(lower(...)): it works on the whole stored length (LIKE stops at an embedded
// NUL), takes % and _ literally, and folds in place instead of copying every text for lower(), which makes
// a filter over 100,000 calls several times faster.
void matchFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const std::string_view needle = valueText(argv[0]);
    bool found = needle.empty();
    for (int i = 1; !found && i < argc; ++i)
        found = containsFolded(valueText(argv[i]), needle);
    sqlite3_result_int(context, found ? 1 : 0);
}

// The condition of a filter: its text (bound as ?1) and whether only missed calls count; empty for all.
std::string whereOf(const Filter& filter) {
    std::string where;
    if (!filter.text.empty())
        where = " WHERE journal_match(?1, caller, name, msn)";
    if (filter.onlyMissed)
        where += std::string(where.empty() ? " WHERE" : " AND") + " outcome = 'missed'";
    return where;
}

// The column a sort reads, and whether it is text.
std::pair<const char*, bool> sortKey(SortColumn column) {
    switch (column) {
    case SortColumn::Received:
        return {"received", false};
    case SortColumn::Timestamp:
        return {"stamp", true};
    case SortColumn::Msn:
        return {"msn", true};
    case SortColumn::Caller:
        return {"caller", true};
    case SortColumn::Type:
        return {"type", true};
    case SortColumn::Name:
        return {"name", true};
    case SortColumn::Via:
        return {"via", true};
    case SortColumn::Seen:
        return {"seen", false};
    case SortColumn::Outcome:
        return {"outcome", true};
    }
    return {"received", false};
}

// One call's place in a sort: its key (texts with ASCII letters folded) and, for equal keys, its id.
struct Place {
    std::string text;
    std::int64_t number = 0;
    std::int64_t id = 0;
    std::size_t index = 0; // of the whole call, when the query reads them whole
};

} // namespace

OpenResult Journal::Open(const std::string& path, std::size_t maxCalls) {
    OpenResult result;
    struct stat info {};
    const bool existed = ::stat(path.c_str(), &info) == 0;
    if (existed && S_ISDIR(info.st_mode)) {
        result.error =
            "Die Anrufliste " + quoted(path) + " konnte nicht angelegt werden: " + std::strerror(EISDIR);
        return result;
    }

    // SQLite would create the journal with the umask's permissions (0644 as a rule), and its -wal and -shm
    // files copy the database's: made here first, all three are the user's alone. A journal that cannot be
    // made here cannot be made by SQLite either, and its report below says why.
    if (!existed) {
        [[maybe_unused]] const stage::FileResult made =
            stage::CreateFileIfMissing(path, stage::FileAccess::Personal);
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Whatever fails below closes the connection on the way out; a journal that opened takes it over.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
    auto failure = [&](int code) {
        std::string sentence;
        if (isNotADatabase(code))
            sentence = "Die Datei " + quoted(path) + " ist keine Anrufliste oder ist beschädigt: ";
        else if (isDamaged(code))
            sentence = "Die Anrufliste " + quoted(path) + " ist beschädigt: ";
        else if (isBusy(code))
            sentence = "Die Anrufliste " + quoted(path) + " wird von einem anderen Programm benutzt: ";
        else if (!existed)
            sentence = "Die Anrufliste " + quoted(path) + " konnte nicht angelegt werden: ";
        else
            sentence = "Die Anrufliste " + quoted(path) + " konnte nicht geöffnet werden: ";
        const int folderError = (code & 0xff) == SQLITE_CANTOPEN && !existed ? whyNoNewFile(path) : 0;
        result.error = sentence + (folderError != 0 ? std::string(sqlite3_errmsg(db)) + " (" +
                                                          std::strerror(folderError) + ")"
                                                    : reasonOf(db, code));
        return std::move(result);
    };
    if (rc != SQLITE_OK)
        return failure(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    sqlite3_create_function_v2(db, "journal_match", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, matchFunction, nullptr, nullptr, nullptr);

    // SQLite falls back to reading when the file cannot be written; a journal that cannot take the next
    // call is reported now, not at the first call.
    if (sqlite3_db_readonly(db, "main") == 1) {
        const int error = ::access(path.c_str(), W_OK) != 0 ? errno : EACCES;
        result.error = "Die Anrufliste " + quoted(path) + " ist schreibgeschützt: " + std::strerror(error);
        return result;
    }

    std::int64_t version = 0;
    if ((rc = singleInteger(db, "PRAGMA user_version", version)) != SQLITE_OK)
        return failure(rc);
    if (version > SchemaVersion) {
        result.error = "Die Anrufliste " + quoted(path) +
                       " stammt von einer neueren Programmversion (Version " + std::to_string(version) + ")";
        return result;
    }
    // Nothing may be written to a file before it is known to be a journal or empty: another program's
    // database (perhaps reached through a symlink) must stay exactly as it is, down to its header.
    const std::string foreign =
        "Die Datei " + quoted(path) + " ist keine Anrufliste: sie enthält andere Tabellen";
    bool hasShown = false;
    if (version == 0) {
        // A database with tables of its own is somebody else's file, not an empty journal.
        std::int64_t tables = 0;
        if ((rc = singleInteger(db, "SELECT count(*) FROM sqlite_schema", tables)) != SQLITE_OK)
            return failure(rc);
        if (tables > 0) {
            result.error = foreign;
            return result;
        }
    } else {
        // quick_check reads every page but skips matching the indexes against the table: damage shows at
        // start-up in a few tens of milliseconds even with a full journal, instead of at some later call.
        Statement check(db, "PRAGMA quick_check");
        rc = check.code() == SQLITE_OK ? sqlite3_step(check.get()) : check.code();
        if (rc != SQLITE_ROW)
            return failure(rc);
        const std::string verdict = columnText(check.get(), 0);
        if (verdict != "ok") {
            result.error = "Die Anrufliste " + quoted(path) + " ist beschädigt: " + verdict;
            return result;
        }
        // A version number is no proof: many programs set one. Our tables, column by column, are.
        std::string calls, shown;
        if ((rc = columnsOf(db, "calls", calls)) != SQLITE_OK ||
            (rc = columnsOf(db, "shown", shown)) != SQLITE_OK)
            return failure(rc);
        const bool layoutOfVersion = version == 1 ? calls == CallsLayoutV1 : calls == CallsLayout;
        if (!layoutOfVersion || (!shown.empty() && shown != ShownLayout)) {
            result.error = foreign;
            return result;
        }
        hasShown = !shown.empty();
    }

    // Only now, with the file known to be a journal or empty, is anything written to it.
    // WAL: a call is committed by appending it to the -wal file, which is cheap and lets a reader (another
    // window, a backup) go on meanwhile. synchronous=NORMAL leaves out the fsync at each commit; a commit
    // still reaches the operating system before Add returns, so a crash or kill -9 of the client loses no
    // committed call, only a crash of the whole system may lose the last ones.
    {
        Statement mode(db, "PRAGMA journal_mode=WAL");
        rc = mode.code() == SQLITE_OK ? sqlite3_step(mode.get()) : mode.code();
        if (rc != SQLITE_ROW)
            return failure(rc);
        const auto* got = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
        if (!got || std::strcmp(got, "wal") != 0) {
            result.error = "Die Anrufliste " + quoted(path) + " konnte nicht geöffnet werden: journal_mode " +
                           (got ? got : "?");
            return result;
        }
    }
    // The checkpoint that copies the WAL into the database file is what an Add waits for now and then: it
    // fsyncs both files, and the Adds right after it rewrite the start of the WAL while those pages are
    // still being written out (several ms each on this kind of disk). At SQLite's default of 1,000 pages
    // that hit about one Add in a hundred; at 4,000 pages (a WAL of up to 16 MB while the client runs,
    // removed when it ends) one in several hundred.
    rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK)
        return failure(rc);

    // The reason is read before the rollback, which would replace it.
    const auto failedStep = [&](int code) {
        OpenResult failed = failure(code);
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    };
    if (version == 0) {
        if ((rc = upgradeFrom(db, 0, CreateSchema, CreateShown, version)) != SQLITE_OK)
            return failedStep(rc);
        hasShown = true;
    } else if (version == 1) {
        // The calls' outcome needs its column before anything reads them.
        if ((rc = upgradeFrom(db, 1, AddOutcome, nullptr, version)) != SQLITE_OK)
            return failedStep(rc);
    }
    if (version != 0 && !hasShown) {
        // A journal of the first version gets the table of shown calls now, if nobody else is writing;
        // otherwise the first shown call adds it. Either way the journal opens without waiting for it.
        sqlite3_busy_timeout(db, 0);
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, CreateShown, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            hasShown = true;
        else if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    std::unique_ptr<Journal> journal(new Journal(path, guard.release(), maxCalls, hasShown));
    const char* statements[] = {
        "INSERT INTO calls (received, stamp, msn, caller, type, name, via, seen, outcome) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        "DELETE FROM calls WHERE id <= ?", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
    sqlite3_stmt** targets[] = {&journal->m_insert, &journal->m_trim, &journal->m_begin, &journal->m_commit,
                                &journal->m_rollback};
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        rc = sqlite3_prepare_v3(journal->m_db, statements[i], -1, SQLITE_PREPARE_PERSISTENT, targets[i],
                                nullptr);
        if (rc != SQLITE_OK) {
            // The right version but not our table: somebody else's database.
            result.error = "Die Datei " + quoted(path) +
                           " ist keine Anrufliste oder ist beschädigt: " + reasonOf(journal->m_db, rc);
            return result;
        }
    }
    result.journal = std::move(journal);
    return result;
}

Journal::Journal(std::string path, sqlite3* db, std::size_t maxCalls, bool hasShown)
    : m_path(std::move(path)), m_db(db), m_hasShown(hasShown),
      m_maxCalls(maxCalls == 0 ? 1 : static_cast<std::int64_t>(std::min<std::size_t>(maxCalls, INT64_MAX))),
      m_trimBatch(std::clamp<std::int64_t>(m_maxCalls / 100, 1, 100)) {}

Journal::~Journal() {
    for (sqlite3_stmt* stmt : {m_insert, m_trim, m_begin, m_commit, m_rollback})
        sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

// The user's sentence: before + the file + after + SQLite's reason. Called right at the failure, before a
// rollback or reset replaces SQLite's message.
Result Journal::fail(const char* before, const char* after, int code) {
    Result result;
    result.ok = false;
    result.error = std::string(before) + quoted(m_path) + after + reasonOf(m_db, code);
    result.busy = isBusy(code);
    return result;
}

void Journal::waitAtMost(int ms) {
    if (ms != m_waitMs) {
        sqlite3_busy_timeout(m_db, ms);
        m_waitMs = ms;
    }
}

// A transaction that failed half-way is rolled back, so the next call starts clean.
void Journal::rollback() {
    if (!sqlite3_get_autocommit(m_db)) {
        sqlite3_step(m_rollback);
        sqlite3_reset(m_rollback);
    }
}

namespace {
constexpr const char* AddBefore = "Der Anruf konnte nicht in die Anrufliste ";
constexpr const char* AddAfter = " eingetragen werden: ";
constexpr const char* ReadBefore = "Die Anrufliste ";
constexpr const char* ReadAfter = " konnte nicht gelesen werden: ";
constexpr const char* ChangeBefore = "Die Anrufliste ";
constexpr const char* ChangeAfter = " konnte nicht geändert werden: ";

// Steps a statement that returns no rows and makes it ready for the next use.
int run(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    sqlite3_reset(stmt);
    return rc;
}
} // namespace

Result Journal::Add(Call& call) {
    Result result = addCalls(&call, 1);
    if (result)
        result.value = call.id;
    return result;
}

Result Journal::AddAll(std::vector<Call>& calls) {
    if (calls.empty())
        return {};
    return addCalls(calls.data(), calls.size());
}

Result Journal::addCalls(Call* calls, std::size_t count) {
    // The client stores calls on the thread that announces them: while another program holds the journal,
    // this gives up at once (busy) and the caller keeps the calls for later, instead of the next
    // announcement waiting for the other program.
    waitAtMost(0);
    const auto abandon = [this](int rc) {
        Result failed = fail(AddBefore, AddAfter, rc);
        rollback();
        return failed;
    };
    int rc = run(m_begin);
    if (rc != SQLITE_OK)
        return abandon(rc);

    std::vector<std::int64_t> ids;
    ids.reserve(count);
    std::int64_t trimmedUpTo = m_trimmedUpTo;
    for (std::size_t i = 0; i < count; ++i) {
        const Call& call = calls[i];
        const std::string* texts[] = {&call.timestamp, &call.msn,  &call.caller,
                                      &call.type,      &call.name, &call.via};
        rc = sqlite3_bind_int64(m_insert, 1, call.receivedMs);
        for (int k = 0; rc == SQLITE_OK && k < 6; ++k)
            rc = bindText(m_insert, k + 2, *texts[k]);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int(m_insert, 8, call.seen ? 1 : 0);
        if (rc == SQLITE_OK)
            rc = bindText(m_insert, 9, call.outcome);
        if (rc == SQLITE_OK)
            rc = run(m_insert);
        sqlite3_clear_bindings(m_insert); // the texts were bound without a copy
        if (rc != SQLITE_OK)
            return abandon(rc);
        const std::int64_t id = sqlite3_last_insert_rowid(m_db);
        ids.push_back(id);

        // Ids only grow, so the calls beyond the newest maxCalls are exactly those with an id at or below
        // id - maxCalls: one range at the start of the table's own b-tree, never a scan or a count. They go
        // in batches of m_trimBatch, down to maxCalls - m_trimBatch + 1 calls: deleting one call per Add
        // would rewrite the first pages of the table and of both indexes on every call, which doubles what
        // each Add writes to the WAL and so how often a checkpoint (with its fsync) lands on an Add.
        const std::int64_t excess = id - m_maxCalls;
        if (excess > trimmedUpTo) {
            const std::int64_t bound = excess + m_trimBatch - 1;
            rc = sqlite3_bind_int64(m_trim, 1, bound);
            if (rc == SQLITE_OK)
                rc = run(m_trim);
            if (rc != SQLITE_OK)
                return abandon(rc);
            trimmedUpTo = bound;
        }
    }

    rc = run(m_commit);
    if (rc != SQLITE_OK)
        return abandon(rc);
    m_trimmedUpTo = trimmedUpTo;
    for (std::size_t i = 0; i < count; ++i)
        calls[i].id = ids[i];
    Result result;
    result.value = static_cast<std::int64_t>(count);
    return result;
}

QueryResult Journal::Query(const Filter& filter) {
    return query(filter, 0, filter.limit);
}

QueryResult Journal::Query(const Filter& filter, std::size_t offset, std::size_t limit) {
    return query(filter, offset, limit);
}

QueryResult Journal::query(const Filter& filter, std::size_t offset, std::size_t limit) {
    waitAtMost(ReadBusyTimeoutMs);
    const std::int64_t sqlOffset = static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX));
    const std::int64_t sqlLimit =
        limit == 0 ? -1 : static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    QueryResult result;
    auto failed = [&](int rc) {
        Result failure = fail(ReadBefore, ReadAfter, rc);
        result.ok = false;
        result.error = std::move(failure.error);
        result.calls.clear();
        return std::move(result);
    };

    // The window's usual view, every call by time, walks the time index and stops after the page.
    if (filter.text.empty() && filter.column == SortColumn::Received) {
        const char* direction = filter.descending ? " DESC" : " ASC";
        Statement stmt(m_db, std::string("SELECT ") + Columns + " FROM calls" + whereOf(filter) +
                                 " ORDER BY received" + direction + ", id" + direction +
                                 " LIMIT ?1 OFFSET ?2");
        int rc = stmt.code();
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(stmt.get(), 1, sqlLimit);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(stmt.get(), 2, sqlOffset);
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            result.calls.push_back(readCall(stmt.get()));
            rc = SQLITE_OK;
        }
        return rc == SQLITE_DONE ? std::move(result) : failed(rc);
    }

    // Anything else reads every matching call's key and id in one pass over the table, picks the page
    // here and fetches only its calls. SQLite's own sort of 100,000 calls by a text, case folded, takes
    // well over 50 ms on a small machine; a selection of the page (nth_element) takes a few, and an index
    // per column would make every Add write that much more.
    // Without a limit every call is read anyway, so the pass reads them whole instead of fetching each
    // by id afterwards.
    const bool whole = limit == 0;
    const auto [column, isText] = sortKey(filter.column);
    const std::string sql = std::string("SELECT id, ") + column + (whole ? std::string(", ") + Columns : "") +
                            " FROM calls" + whereOf(filter);
    Statement keys(m_db, sql);
    const std::string needle = asciiLower(filter.text);
    int rc = keys.code();
    if (rc == SQLITE_OK && !filter.text.empty())
        rc = bindText(keys.get(), 1, needle);
    std::vector<Place> places;
    std::vector<Call> calls;
    while (rc == SQLITE_OK && (rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
        Place place;
        place.id = sqlite3_column_int64(keys.get(), 0);
        if (isText)
            place.text = asciiLower(columnText(keys.get(), 1));
        else
            place.number = sqlite3_column_int64(keys.get(), 1);
        if (whole) {
            place.index = calls.size();
            calls.push_back(readCall(keys.get(), 2));
        }
        places.push_back(std::move(place));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE)
        return failed(rc);
    result.matching = static_cast<std::int64_t>(places.size());

    // Texts compare byte by byte (std::string compares as unsigned bytes, as SQLite does).
    const bool descending = filter.descending;
    auto before = [isText = isText, descending](const Place& a, const Place& b) {
        const Place& x = descending ? b : a;
        const Place& y = descending ? a : b;
        if (isText) {
            if (const int order = x.text.compare(y.text); order != 0)
                return order < 0;
        } else if (x.number != y.number) {
            return x.number < y.number;
        }
        return x.id < y.id;
    };
    const std::size_t first = std::min(offset, places.size());
    const std::size_t last = limit == 0 ? places.size() : first + std::min(limit, places.size() - first);
    if (first > 0 && first < places.size())
        std::nth_element(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(first), places.end(),
                         before);
    if (last < places.size())
        std::nth_element(places.begin() + static_cast<std::ptrdiff_t>(first),
                         places.begin() + static_cast<std::ptrdiff_t>(last), places.end(), before);
    std::sort(places.begin() + static_cast<std::ptrdiff_t>(first),
              places.begin() + static_cast<std::ptrdiff_t>(last), before);

    if (whole) {
        result.calls.reserve(last - first);
        for (std::size_t i = first; i < last; ++i)
            result.calls.push_back(std::move(calls[places[i].index]));
        return result;
    }
    Statement byId(m_db, std::string("SELECT ") + Columns + " FROM calls WHERE id = ?");
    rc = byId.code();
    for (std::size_t i = first; rc == SQLITE_OK && i < last; ++i) {
        rc = sqlite3_bind_int64(byId.get(), 1, places[i].id);
        const int step = rc == SQLITE_OK ? sqlite3_step(byId.get()) : rc;
        if (step == SQLITE_ROW)
            result.calls.push_back(readCall(byId.get()));
        else if (step != SQLITE_DONE)
            rc = step;
        sqlite3_reset(byId.get());
    }
    return rc == SQLITE_OK ? std::move(result) : failed(rc);
}

Result Journal::Count(const Filter& filter) {
    waitAtMost(ReadBusyTimeoutMs);
    Statement stmt(m_db, "SELECT count(*) FROM calls" + whereOf(filter));
    const std::string needle = asciiLower(filter.text);
    int rc = stmt.code();
    if (rc == SQLITE_OK && !filter.text.empty())
        rc = bindText(stmt.get(), 1, needle);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return fail(ReadBefore, ReadAfter, rc);
    Result result;
    result.value = sqlite3_column_int64(stmt.get(), 0);
    return result;
}

Result Journal::UnseenCount() {
    waitAtMost(ReadBusyTimeoutMs);
    Result result;
    const int rc = singleInteger(
        m_db, "SELECT count(*) FROM calls WHERE seen = 0 AND outcome <> 'answered_elsewhere'", result.value);
    if (rc != SQLITE_OK)
        return fail(ReadBefore, ReadAfter, rc);
    return result;
}

IdsResult Journal::UnseenIds() {
    waitAtMost(ReadBusyTimeoutMs);
    IdsResult result;
    Statement stmt(m_db, "SELECT id FROM calls WHERE seen = 0");
    int rc = stmt.code();
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        result.ids.push_back(sqlite3_column_int64(stmt.get(), 0));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        Result failure = fail(ReadBefore, ReadAfter, rc);
        result.ok = false;
        result.error = std::move(failure.error);
        result.ids.clear();
    }
    return result;
}

// One statement in a transaction of its own; value is the number of rows it changed.
Result Journal::change(const char* sql) {
    waitAtMost(ReadBusyTimeoutMs);
    Statement stmt(m_db, sql);
    int rc = stmt.code();
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE)
        return fail(ChangeBefore, ChangeAfter, rc);
    Result result;
    result.value = sqlite3_changes64(m_db);
    return result;
}

Result Journal::MarkAllSeen() {
    return change("UPDATE calls SET seen = 1 WHERE seen = 0");
}

Result Journal::Clear() {
    return change("DELETE FROM calls");
}

OutcomeResult Journal::SetOutcome(const std::string& msn, const std::string& caller,
                                  const std::string& outcome, std::int64_t fromMs, std::int64_t toMs) {
    OutcomeResult result;
    if (outcome != OutcomeMissed && outcome != OutcomeAnsweredElsewhere)
        return result;
    // Told on the thread that announces calls: never waits, as Add.
    waitAtMost(0);
    const auto failed = [&](int rc) {
        Result failure = fail(ChangeBefore, ChangeAfter, rc);
        result.ok = false;
        result.error = std::move(failure.error);
        result.busy = failure.busy;
        result.id = 0;
        return std::move(result);
    };
    // An end that matches nothing (a forger's, or one for a call this client never got) only reads: it
    // takes no write lock, however many come. The time index narrows the search to the last minutes.
    Statement find(m_db, "SELECT id, seen FROM calls WHERE received BETWEEN ?1 AND ?2 AND msn = ?3 AND "
                         "caller = ?4 AND outcome = '' ORDER BY received DESC, id DESC LIMIT 1");
    int rc = find.code();
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(find.get(), 1, fromMs);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(find.get(), 2, toMs);
    if (rc == SQLITE_OK)
        rc = bindText(find.get(), 3, msn);
    if (rc == SQLITE_OK)
        rc = bindText(find.get(), 4, caller);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(find.get());
        if (rc == SQLITE_ROW) {
            result.id = sqlite3_column_int64(find.get(), 0);
            result.unseen = sqlite3_column_int(find.get(), 1) == 0;
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
        sqlite3_reset(find.get());
    }
    if (rc != SQLITE_OK)
        return failed(rc);
    if (result.id == 0)
        return result;
    // Once only, also when another client sharing the journal gave the call its outcome meanwhile.
    Statement update(m_db, "UPDATE calls SET outcome = ?1 WHERE id = ?2 AND outcome = ''");
    rc = update.code();
    if (rc == SQLITE_OK)
        rc = bindText(update.get(), 1, outcome);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(update.get(), 2, result.id);
    if (rc == SQLITE_OK)
        rc = run(update.get());
    if (rc != SQLITE_OK)
        return failed(rc);
    if (sqlite3_changes64(m_db) == 0)
        result.id = 0;
    return result;
}

Result Journal::Delete(const std::vector<std::int64_t>& ids) {
    waitAtMost(ReadBusyTimeoutMs);
    int rc = run(m_begin);
    if (rc != SQLITE_OK) {
        Result failed = fail(ChangeBefore, ChangeAfter, rc);
        rollback();
        return failed;
    }
    Statement stmt(m_db, "DELETE FROM calls WHERE id = ?");
    rc = stmt.code();
    std::int64_t removed = 0;
    for (std::size_t i = 0; rc == SQLITE_OK && i < ids.size(); ++i) {
        rc = sqlite3_bind_int64(stmt.get(), 1, ids[i]);
        if (rc == SQLITE_OK)
            rc = run(stmt.get());
        if (rc == SQLITE_OK)
            removed += sqlite3_changes64(m_db);
    }
    if (rc == SQLITE_OK)
        rc = run(m_commit);
    if (rc != SQLITE_OK) {
        Result failed = fail(ChangeBefore, ChangeAfter, rc);
        rollback();
        return failed;
    }
    Result result;
    result.value = removed;
    return result;
}

Result Journal::RememberSeen(const Print& print, std::int64_t untilMs, std::int64_t nowMs) {
    // Called when a call is shown, on the same thread: never waits, as Add.
    waitAtMost(0);
    int rc = run(m_begin);
    if (rc == SQLITE_OK && !m_hasShown)
        rc = sqlite3_exec(m_db, CreateShown, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        Statement insert(m_db,
                         "INSERT INTO shown (print, until_ms) VALUES (?1, ?2) "
                         "ON CONFLICT(print) DO UPDATE SET until_ms = max(until_ms, excluded.until_ms)");
        rc = insert.code();
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_blob(insert.get(), 1, print.data(), static_cast<int>(print.size()),
                                   SQLITE_STATIC);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(insert.get(), 2, untilMs);
        if (rc == SQLITE_OK)
            rc = run(insert.get());
    }
    if (rc == SQLITE_OK) {
        Statement expire(m_db, "DELETE FROM shown WHERE until_ms < ?1");
        rc = expire.code();
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(expire.get(), 1, nowMs);
        if (rc == SQLITE_OK)
            rc = run(expire.get());
    }
    if (rc == SQLITE_OK) {
        // Every id at or below the newest minus MaxSeen: one range at the start of the table, never a count.
        Statement trim(m_db, "DELETE FROM shown WHERE id <= (SELECT max(id) FROM shown) - ?1");
        rc = trim.code();
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(trim.get(), 1, static_cast<std::int64_t>(MaxSeen));
        if (rc == SQLITE_OK)
            rc = run(trim.get());
    }
    if (rc == SQLITE_OK)
        rc = run(m_commit);
    if (rc != SQLITE_OK) {
        Result failed = fail(ChangeBefore, ChangeAfter, rc);
        rollback();
        return failed;
    }
    m_hasShown = true;
    return {};
}

SeenResult Journal::LoadSeen(std::int64_t nowMs) {
    waitAtMost(ReadBusyTimeoutMs);
    SeenResult result;
    if (!m_hasShown)
        return result; // a journal of the first version: nothing shown was remembered yet
    Statement stmt(m_db, "SELECT print, until_ms FROM shown WHERE until_ms >= ?1 ORDER BY id");
    int rc = stmt.code();
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt.get(), 1, nowMs);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        rc = SQLITE_OK;
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
        if (!data || sqlite3_column_bytes(stmt.get(), 0) != static_cast<int>(Print().size()))
            continue; // not one of ours
        Seen seen;
        std::copy(data, data + seen.print.size(), seen.print.begin());
        seen.untilMs = sqlite3_column_int64(stmt.get(), 1);
        result.seen.push_back(seen);
    }
    if (rc != SQLITE_DONE) {
        Result failure = fail(ReadBefore, ReadAfter, rc);
        result.ok = false;
        result.error = std::move(failure.error);
        result.busy = failure.busy;
        result.seen.clear();
    }
    return result;
}

std::string LocalIsoTime(std::int64_t msSinceEpoch) {
    // Whole seconds, rounded down also before 1970.
    std::int64_t seconds = msSinceEpoch / 1000;
    if (msSinceEpoch % 1000 < 0)
        --seconds;
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&when, &local))
        return std::to_string(msSinceEpoch);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    return std::string(text, n) + zone;
}

namespace {

// What a spreadsheet takes for the start of a formula at the start of a cell.
bool startsFormula(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Where, inside one of our fields, a cell starts when a spreadsheet reads the file with ";" (as German ones
// do) or tabs between the fields: there our quotes do not stand at the start of its cell, so it splits the
// field at every ";" and tab and ends its row at every line break.
bool startsCellElsewhere(char c) {
    return c == ';' || c == '\t' || c == '\r' || c == '\n';
}

// The names and numbers come from the network, from anyone who can send a datagram. A spreadsheet takes a
// cell that starts with = + - @ (or a tab or CR before one of them) for a formula, and a formula can fetch
// addresses or start programs when the file is opened. So a field that starts that way gets a leading
// apostrophe, the spreadsheets' own mark for "text"; a phone number such as "+49 30 1234" too, as a
// spreadsheet would run it as a sum as well (and show an error, or drop the "+"). Where a cell starts
// inside the field under another separator, the same character (or a quote, which would open a quoted cell
// there) gets the apostrophe as well. The journal itself keeps every text exactly; only the export is
// defused.
void appendField(std::string& out, std::string_view field) {
    std::string value;
    value.reserve(field.size() + 2);
    if (!field.empty() && startsFormula(field.front()))
        value += '\'';
    for (std::size_t i = 0; i < field.size(); ++i) {
        value += field[i];
        if (startsCellElsewhere(field[i]) && i + 1 < field.size() &&
            (startsFormula(field[i + 1]) || field[i + 1] == '"'))
            value += '\'';
    }
    if (value.find_first_of(",;\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

} // namespace

std::string ToCsv(const std::vector<Call>& calls) {
    std::string out = "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen\r\n";
    for (const Call& call : calls) {
        appendField(out, LocalIsoTime(call.receivedMs));
        for (const std::string* text :
             {&call.timestamp, &call.msn, &call.caller, &call.type, &call.name, &call.via}) {
            out += ',';
            appendField(out, *text);
        }
        out += call.seen ? ",ja\r\n" : ",nein\r\n";
    }
    return out;
}

} // namespace journal
