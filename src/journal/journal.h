#pragma once
// The client's journal of received calls: an SQLite database beside the settings file
// (stage::ProgramBasePath() + "db"). No Qt here; the window that shows it sits on top. A new journal is the
// user's alone (0600, and so are SQLite's -wal and -shm files beside it); one that exists keeps the
// permissions its owner gave it.
//
// A Journal is used from one thread (the client's main thread). Nothing here raises: every operation that
// can fail returns its error as a German sentence for the user (UTF-8) that names the file and ends with
// SQLite's own reason, so the caller can log one line and go on without the journal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace journal {

// One received call. The texts are kept byte for byte as given (the client passes UTF-8, but a name may
// hold any bytes: NUL, markup, thousands of line ends, invalid UTF-8).
struct Call {
    std::int64_t id = 0;         // given by Add; ids grow and are never used twice
    std::int64_t receivedMs = 0; // when the client received it: milliseconds since the epoch, UTC
    std::string timestamp;       // the datagram's own timestamp text
    std::string msn, caller, type, name;
    std::string via; // "UDP" or "MQTT"
    bool seen = false;
    // How it ended, as the broker told it: OutcomeMissed, OutcomeAnsweredElsewhere, or empty while unknown.
    std::string outcome;

    bool operator==(const Call&) const = default;
};

inline constexpr const char* OutcomeMissed = "missed";
inline constexpr const char* OutcomeAnsweredElsewhere = "answered_elsewhere";

enum class SortColumn { Received, Timestamp, Msn, Caller, Type, Name, Via, Seen, Outcome };

// Which calls, in which order. Ties (and the Received order itself) fall back to the order of arrival.
struct Filter {
    // Calls whose caller, name or MSN contains this text; upper and lower case count alike for ASCII
    // letters. Every character is taken literally (% and _ too). Empty: every call.
    std::string text;
    SortColumn column = SortColumn::Received;
    bool descending = true;  // newest first
    std::size_t limit = 0;   // 0: all
    bool onlyMissed = false; // only the calls known to be missed
};

struct [[nodiscard]] Result {
    bool ok = true;
    std::string error;      // for the user, empty on success
    std::int64_t value = 0; // Add: the new id; AddAll: calls stored; Count, UnseenCount: the number;
                            // Delete: rows removed
    // Failed only because another program holds the journal right now: nothing was changed, and the same
    // step may work when tried again later.
    bool busy = false;

    explicit operator bool() const { return ok; }
};

struct [[nodiscard]] QueryResult {
    bool ok = true;
    std::string error;
    std::vector<Call> calls;
    // How many calls match the filter, when the query had to go through all of them anyway (a filter text or
    // an order other than by time); -1 when it did not count them.
    std::int64_t matching = -1;

    explicit operator bool() const { return ok; }
};

struct [[nodiscard]] OutcomeResult {
    bool ok = true;
    std::string error;
    std::int64_t id = 0; // the call that took the outcome; 0 when none matched
    bool unseen = false; // that call was not seen yet
    bool busy = false;   // as in Result

    explicit operator bool() const { return ok; }
};

struct [[nodiscard]] IdsResult {
    bool ok = true;
    std::string error;
    std::vector<std::int64_t> ids;

    explicit operator bool() const { return ok; }
};

// A call the client has shown, as it remembers it across a restart: a fingerprint of the call (of its
// signature, or of the whole datagram when it came unsigned).
using Print = std::array<std::uint8_t, 16>;

struct Seen {
    Print print{};
    std::int64_t untilMs = 0; // kept until then: milliseconds since the epoch, UTC

    bool operator==(const Seen&) const = default;
};

struct [[nodiscard]] SeenResult {
    bool ok = true;
    std::string error;
    std::vector<Seen> seen; // oldest first
    bool busy = false;      // as in Result

    explicit operator bool() const { return ok; }
};

class Journal;

struct [[nodiscard]] OpenResult {
    std::unique_ptr<Journal> journal; // null on failure
    std::string error;

    explicit operator bool() const { return journal != nullptr; }
};

class Journal {
public:
    static constexpr std::size_t DefaultMaxCalls = 100000;
    // How long Open waits for another program that holds the database before it gives up.
    static constexpr int BusyTimeoutMs = 200;
    // How long a read or a change the user asked for (the call list window) waits for another program.
    // Storing a call or a shown call never waits: it fails at once with Result::busy.
    static constexpr int ReadBusyTimeoutMs = 50;
    // The most shown calls RememberSeen keeps.
    static constexpr std::size_t MaxSeen = 10000;

    // Opens the journal at path, creating it when nothing is there. Fails, with a sentence naming path,
    // when the file cannot be created (folder not writable, a folder at path, disk full), is read-only,
    // is not a database or is damaged, or is held by another program for longer than BusyTimeoutMs.
    static OpenResult Open(const std::string& path, std::size_t maxCalls = DefaultMaxCalls);

    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return m_path; }

    // Stores the call in one transaction and sets call.id (a call.id given by the caller is ignored).
    // Keeps at most maxCalls calls: the oldest (by arrival) go in the same transaction, a batch of up to
    // 100 (a hundredth of maxCalls) at a time, so a full journal holds between maxCalls - 99 and maxCalls.
    // Never waits for another program: while one holds the journal it fails at once with busy set.
    Result Add(Call& call);
    // The calls in this order in one transaction, as Add; all of them or none (then no id is set).
    Result AddAll(std::vector<Call>& calls);

    // The calls that match, in the filter's order; filter.limit counts too.
    QueryResult Query(const Filter& filter);
    // Rows [offset, offset + limit) of the same order (for a window that pages); filter.limit is ignored.
    QueryResult Query(const Filter& filter, std::size_t offset, std::size_t limit);
    // How many calls match filter.text.
    Result Count(const Filter& filter);

    Result MarkAllSeen();
    // The calls not seen yet, except those answered elsewhere: a call nobody had to take is not missed.
    Result UnseenCount();
    // The ids of the calls not seen yet, without reading the calls.
    IdsResult UnseenIds();
    Result Delete(const std::vector<std::int64_t>& ids);
    // Gives outcome (OutcomeMissed or OutcomeAnsweredElsewhere) to the newest call from msn and caller that
    // has none yet and arrived between fromMs and toMs (both included). Changes nothing else, and nothing at
    // all when no call matches or the outcome is none of the two. Never waits for another program, as Add.
    OutcomeResult SetOutcome(const std::string& msn, const std::string& caller, const std::string& outcome,
                             std::int64_t fromMs, std::int64_t toMs);
    // Empties the list of calls (the shown calls are kept).
    Result Clear();

    // Remembers a call that was shown, until untilMs. A print already there is kept once, with the later
    // of the two times. Entries expired at nowMs (untilMs < nowMs) go in the same transaction, and beyond
    // MaxSeen entries the oldest remembered go. Never waits for another program, as Add.
    Result RememberSeen(const Print& print, std::int64_t untilMs, std::int64_t nowMs);
    // The shown calls not expired at nowMs (untilMs >= nowMs), oldest remembered first.
    SeenResult LoadSeen(std::int64_t nowMs);

private:
    Journal(std::string path, sqlite3* db, std::size_t maxCalls, bool hasShown);
    QueryResult query(const Filter& filter, std::size_t offset, std::size_t limit);
    Result addCalls(Call* calls, std::size_t count);
    Result fail(const char* before, const char* after, int code);
    Result change(const char* sql);
    void rollback();
    // The longest that the next statements wait for another program.
    void waitAtMost(int ms);

    std::string m_path;
    sqlite3* m_db = nullptr;
    int m_waitMs = -1;
    bool m_hasShown = false; // the table of shown calls is there (a journal of the first version lacks it)
    std::int64_t m_maxCalls;
    std::int64_t m_trimBatch;
    std::int64_t m_trimmedUpTo = 0; // every id up to this one is known to be gone
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_trim = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    sqlite3_stmt* m_rollback = nullptr;
};

// The calls as CSV (RFC 4180: comma, CR LF, quotes doubled) under the header line
// Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen. Empfangen is the local time as ISO 8601 with its
// UTC offset (2026-12-15T14:03:07+01:00), Gesehen "ja" or "nein". A field with a comma, a semicolon (the
// separator German spreadsheets open CSV with), a tab, a quote, CR or LF goes in quotes. The texts go out as
// stored, except that no cell may start a formula whichever separator a spreadsheet opens the file with: a
// field that starts with = + - @, a tab or a CR gets a leading apostrophe (also a phone number such as
// "+49 30 1234", which a spreadsheet would run as a sum), and so does any of these, or a quote, right after
// a semicolon, tab, CR or LF inside a field (where a cell starts when the file is read with ";" or tabs).
// The caller saves it with stage::WriteChosenFile.
std::string ToCsv(const std::vector<Call>& calls);

// Empfangen as ToCsv writes it.
std::string LocalIsoTime(std::int64_t msSinceEpoch);

} // namespace journal
