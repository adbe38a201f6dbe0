// The "Anrufliste" window over a journal of 100,000 calls, each figure beside a floor from the same run:
// - open: TAnrufliste::oeffnen() until the window is exposed and its table has painted, the window made once
//   (as the client makes it at start-up) and opened and closed again and again, a few new unseen calls
//   recorded before each opening as they would have come meanwhile. Floor: a bare QDialog of the same size
//   with an empty QTableView, shown and closed the same way, in turns with ours.
// - open after 100,000 unseen calls: the first look at a journal that nobody ever opened (every call bold,
//   every call marked seen by the opening).
// - filter: texts typed into the field "filter" one character at a time and taken back with Backspace, each
//   keystroke timed until the table has painted its new rows. Floor: the same search as bare SQLite on the
//   same file (the count of the matches, which the scroll bar needs, and the first page newest first, both
//   with LIKE on caller, name and MSN), run for the same text right after each keystroke. The counts of both
//   must agree, or the figures would compare different work: the program stops then.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise (say xcb with a DISPLAY for a real X server); the
// output names the platform. The journal goes to $TMPDIR (default /tmp).
//
//   bench_anrufliste                      the run above, about half a minute
//   bench_anrufliste --fill FILE [CALLS]  only writes a journal of CALLS (100,000) calls to FILE and ends;
//                                         bench/road_journal.sh gives the real client its journal this way
#include "callrow.h"
#include "client/calllistmodel.h"
#include "client/journalrecorder.h"
#include "ui/qttimer.h"
#include "client/uanrufliste.h"
#include "journal/journal.h"
#include "stage/datagram.h"
#include "stage/settings.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageLogContext>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ringcast::client::TAnrufliste;

constexpr int DefaultCalls = 100000;
constexpr int Opens = 40;            // of ours and as many of the floor
constexpr int NewCallsPerOpen = 5;   // recorded before each opening of ours
constexpr int ColdOpens = 3;         // with every call unseen
constexpr int FilterRounds = 6;      // of the searches below
constexpr int PageRows = 200;        // the model's page
constexpr int PaintTimeoutMs = 5000; // a window that never paints ends the run
const char* const Searches[] = {"0301", "Müller", "4712", "Schäfer", "089"};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_anrufliste: %s\n", why.c_str());
    std::exit(1);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
    double median = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1)];
    s.max = v.back();
    return s;
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        die(std::string(sql) + ": " + (error ? error : "?"));
}

// ---- the journal ----

// Calls as a small office gets them: national numbers of several cities, mobiles, a few from abroad, some
// withheld; names from a phone book with umlauts (some with the phone book's "\n" line break), none for one
// call in five; five MSNs; now and then a fax. Fixed seed, so every run searches the same calls.
journal::Call sampleCall(std::mt19937& random, std::int64_t n, std::int64_t newestMs, std::int64_t calls) {
    static const char* const first[] = {"Jürgen", "Anna",   "Björn",  "Käthe", "Uwe",    "Sören",   "Marie",
                                        "Günter", "Zoë",    "Ömer",   "Lena",  "Hans",   "Ägidius", "Paul",
                                        "Ute",    "Mehmet", "Sophie", "Frank", "Gisela", "Jörg"};
    static const char* const last[] = {
        "Müller",  "Schmidt", "Schäfer",  "Weiß",     "Köhler",   "Größ",    "Bäcker",     "Özdemir",
        "Meier",   "Wagner",  "Jürgens",  "Hoffmann", "Krüger",   "Löffler", "Schröder",   "Fuß",
        "Neumann", "Lübke",   "Schulze",  "Wolf",     "Brückner", "Dörr",    "Zimmermann", "Hähnel",
        "Yılmaz",  "Nguyễn",  "Kowalski", "Šimek",    "Fischer",  "Becker",  "Ludwig",     "Böhm"};
    static const char* const areas[] = {"30", "89", "40", "221", "711", "351", "341", "69", "211", "381"};
    static const char* const mobiles[] = {"151", "160", "170", "171", "176", "152", "157"};
    std::uniform_int_distribution<int> pick(0, 999);
    auto digits = [&](int count) {
        std::string d;
        for (int i = 0; i < count; ++i)
            d += static_cast<char>('0' + pick(random) % 10);
        return d;
    };
    journal::Call call;
    // About 40 calls a day for seven years, newest last.
    call.receivedMs = newestMs - (calls - 1 - n) * 5 * 60 * 1000 - pick(random) * 100;
    const std::time_t seconds = static_cast<std::time_t>(call.receivedMs / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The datagram's own form, with a two-digit year.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d.%02d.%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    call.timestamp = stamp;
    call.msn = std::to_string(4711 + pick(random) % 5);
    const int kind = pick(random);
    if (kind < 550)
        call.caller = std::string("0") + areas[pick(random) % 10] + digits(5 + pick(random) % 4);
    else if (kind < 850)
        call.caller = std::string("0") + mobiles[pick(random) % 7] + digits(7 + pick(random) % 2);
    else if (kind < 950)
        call.caller = std::string(pick(random) % 2 ? "0043" : "+41 ") + digits(8 + pick(random) % 3);
    else
        call.caller = ""; // withheld
    call.type = pick(random) < 60 ? "Fax" : "Telefon";
    if (pick(random) >= 200) {
        call.name = std::string(last[pick(random) % 32]) + ", " + first[pick(random) % 20];
        if (pick(random) < 50)
            call.name += "\\nPraxis am Markt";
    }
    call.via = pick(random) < 150 ? "MQTT" : "UDP";
    call.seen = true;
    return call;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The journal's own schema (Journal::Open makes it), the calls in one transaction: Add, one transaction
// each, would take minutes. All calls seen except the newest 20.
void fill(const std::string& path, int calls) {
    {
        journal::OpenResult opened = journal::Journal::Open(path);
        if (!opened)
            die(opened.error);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        die("cannot open " + path);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, InsertCallSql, -1, &insert, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    std::mt19937 random(4711);
    const std::int64_t newest = nowMs() - 60 * 60 * 1000;
    for (int n = 0; n < calls; ++n) {
        const journal::Call call = sampleCall(random, n, newest, calls);
        BindCallRow(insert, call, n < calls - 20);
        if (sqlite3_step(insert) != SQLITE_DONE)
            die(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db); // the last connection: the WAL goes into the file
}

// ---- waiting for the window ----

// Notes when a widget has received a paint event.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs the event loop until done() holds; false after PaintTimeoutMs. The loop sleeps until the next event
// (a timer wakes it now and then), so no polling delay goes into the figure.
template <typename Done> bool runUntil(Done done) {
    QTimer wake;
    wake.start(20);
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > PaintTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool shownAndPainted(QWidget* window, const PaintWatch& watch) {
    return watch.painted && window->windowHandle() && window->windowHandle()->isExposed();
}

void closeWindow(QWidget* window) {
    window->close();
    runUntil([&] { return !window->windowHandle() || !window->windowHandle()->isExposed(); });
    QCoreApplication::processEvents();
}

// The bare window of the floor: what any dialog with a table costs to show.
class BareDialog : public QDialog {
public:
    explicit BareDialog(QSize size) {
        auto* layout = new QVBoxLayout(this);
        view = new QTableView(this);
        layout->addWidget(view);
        resize(size);
    }
    QTableView* view;
};

// ---- the floor of the filter ----

// What SQLite alone needs for one filter text: how many calls match (the scroll bar) and the first page,
// newest first. LIKE folds ASCII letters as the journal does.
class BareSearch {
public:
    explicit BareSearch(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("cannot open " + path);
        prepare(&m_countAll, "SELECT count(*) FROM calls");
        prepare(&m_pageAll, "SELECT id, received, stamp, msn, caller, type, name, via, seen FROM calls "
                            "ORDER BY received DESC, id DESC LIMIT 200");
        prepare(&m_count, "SELECT count(*) FROM calls WHERE caller LIKE ?1 OR name LIKE ?1 OR msn LIKE ?1");
        prepare(&m_page, "SELECT id, received, stamp, msn, caller, type, name, via, seen FROM calls "
                         "WHERE caller LIKE ?1 OR name LIKE ?1 OR msn LIKE ?1 "
                         "ORDER BY received DESC, id DESC LIMIT 200");
    }
    ~BareSearch() {
        for (sqlite3_stmt* s : {m_countAll, m_pageAll, m_count, m_page})
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }
    // The number of matches; the page is read and thrown away.
    std::int64_t run(const std::string& text, std::size_t& pageRows) {
        const std::string pattern = "%" + text + "%";
        sqlite3_stmt* count = text.empty() ? m_countAll : m_count;
        sqlite3_stmt* page = text.empty() ? m_pageAll : m_page;
        if (!text.empty()) {
            sqlite3_bind_text(count, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(page, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
        }
        std::int64_t n = -1;
        if (sqlite3_step(count) == SQLITE_ROW)
            n = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        pageRows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            ++pageRows;
            for (int c = 2; c < 8; ++c)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, c));
        }
        sqlite3_reset(page);
        m_sink += bytes;
        return n;
    }

private:
    void prepare(sqlite3_stmt** stmt, const char* sql) {
        if (sqlite3_prepare_v2(m_db, sql, -1, stmt, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(m_db));
    }
    sqlite3* m_db = nullptr;
    sqlite3_stmt *m_countAll = nullptr, *m_pageAll = nullptr, *m_count = nullptr, *m_page = nullptr;
    std::size_t m_sink = 0;
};

// The offscreen platform says for every window that it cannot raise it or pass on size hints; that and the
// missing runtime folder are no news here. Anything else Qt says goes through.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type <= QtWarningMsg &&
        (text.contains(QLatin1String("does not support")) || text.contains(QLatin1String("XDG_RUNTIME_DIR"))))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

void sendKey(QWidget* widget, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &release);
}

// ---- output ----

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f" : "%.1f", value);
    return text;
}

std::string ms(double value) {
    return number(value) + " ms";
}

void row(const char* what, const std::string& ours, const std::string& floor, const char* reference) {
    std::printf("%-46s %-20s %-20s %s\n", what, ours.c_str(), floor.c_str(), reference);
}

std::string medianP99(const Spread& s) {
    return number(s.median) + " / " + ms(s.p99);
}

} // namespace

int main(int argc, char** argv) {
    int calls = DefaultCalls;
    if (argc >= 3 && std::string(argv[1]) == "--fill") {
        if (argc >= 4)
            calls = std::atoi(argv[3]);
        if (calls <= 0)
            die("not a number of calls: " + std::string(argv[3]));
        std::filesystem::remove(argv[2]);
        const auto start = Clock::now();
        fill(argv[2], calls);
        std::printf("journal of %d calls written to %s in %.0f ms\n", calls, argv[2], msSince(start));
        return 0;
    }
    if (argc != 1)
        die("usage: bench_anrufliste [--fill FILE [CALLS]]");

    // Windows stay off the user's screen unless asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietMessages);
    QApplication app(argc, argv);

    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/ringcast-anrufliste-bench-XXXXXX";
    if (!::mkdtemp(folder.data()))
        die("cannot make a temporary folder");
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{folder};
    const std::string base = folder + "/Ringcast_Client.";
    std::ofstream(base + "ini") << "[optionen]\r\n";
    stage::SetProgramBasePath(base);

    auto start = Clock::now();
    fill(base + "db", calls);
    const double fillMs = msSince(start);

    ringcast::client::JournalRecorder recorder(
        [](const std::string& text) {
            if (text.rfind("! ", 0) == 0)
                std::fprintf(stderr, "%s\n", text.c_str());
        },
        std::make_unique<ringcast::ui::QtTimer>());
    start = Clock::now();
    recorder.open(ringcast::client::JournalRecorder::DefaultMaxCalls);
    const double journalOpenMs = msSince(start);
    if (!recorder.journal())
        die(recorder.unavailableReason());
    const long rssStart = rssKb();

    // Made once, as the client makes its window at start-up.
    TAnrufliste list(recorder);
    QTableView* view = list.view();
    auto* filter = list.findChild<QLineEdit*>(QStringLiteral("filter"));
    if (!filter || !view)
        die("the window has no field \"filter\" or no table");
    PaintWatch listPaint(view->viewport());
    BareDialog bare(list.size());
    PaintWatch barePaint(bare.view->viewport());

    std::printf("== Anrufliste over a journal of %d calls (%.1f MB), platform %s, %ld cores, load %s\n",
                calls, static_cast<double>(std::filesystem::file_size(base + "db")) / 1e6,
                qPrintable(QGuiApplication::platformName()), ::sysconf(_SC_NPROCESSORS_ONLN),
                [] {
                    std::ifstream l("/proc/loadavg");
                    std::string a, b, c;
                    l >> a >> b >> c;
                    return a + " " + b + " " + c;
                }()
                    .c_str());
    std::printf(
        "journal filled in %.0f ms; opened by the client's recorder (with its quick check) in %.1f ms\n",
        fillMs, journalOpenMs);

    // Open and close, ours and the floor in turns.
    std::vector<double> oursOpen, bareOpen;
    int callNumber = 0;
    for (int i = 0; i < Opens; ++i) {
        for (int k = 0; k < NewCallsPerOpen; ++k, ++callNumber)
            recorder.record(stage::BuildDatagram("4711", "0301" + std::to_string(5550000 + callNumber),
                                                 "Telefon", "Neu, Anrufer " + std::to_string(callNumber)),
                            ringcast::client::Arrival::Udp);
        listPaint.painted = false;
        start = Clock::now();
        list.oeffnen();
        if (!runUntil([&] { return shownAndPainted(&list, listPaint); }))
            die("the Anrufliste did not show within 5 s");
        oursOpen.push_back(msSince(start));
        if (list.model().rowCount() < calls - 100)
            die("the Anrufliste shows " + std::to_string(list.model().rowCount()) + " calls");
        closeWindow(&list);

        barePaint.painted = false;
        start = Clock::now();
        bare.show();
        if (!runUntil([&] { return shownAndPainted(&bare, barePaint); }))
            die("the bare dialog did not show within 5 s");
        bareOpen.push_back(msSince(start));
        closeWindow(&bare);
    }
    const long rssOpened = rssKb();

    // The first look at a journal nobody ever opened: every call unseen.
    std::vector<double> coldOpen;
    for (int i = 0; i < ColdOpens; ++i) {
        {
            sqlite3* db = nullptr;
            if (sqlite3_open((base + "db").c_str(), &db) != SQLITE_OK)
                die("cannot open the journal");
            sqlite3_busy_timeout(db, 2000);
            exec(db, "UPDATE calls SET seen = 0");
            sqlite3_close(db);
        }
        listPaint.painted = false;
        start = Clock::now();
        list.oeffnen();
        if (!runUntil([&] { return shownAndPainted(&list, listPaint); }))
            die("the Anrufliste did not show within 5 s");
        coldOpen.push_back(msSince(start));
        if (list.model().unseen().size() < static_cast<std::size_t>(calls - 100))
            die("the opening did not take the unseen calls");
        closeWindow(&list);
    }

    // Where such an opening goes: the window reads the unseen calls (to show them bold) and marks them seen.
    // The same two steps through the journal, beside bare SQLite reading only the ids of the unseen calls.
    std::vector<double> readUnseen, markSeen, bareUnseenIds;
    for (int i = 0; i < ColdOpens; ++i) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((base + "db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("cannot open the journal");
        sqlite3_busy_timeout(db, 2000);
        exec(db, "UPDATE calls SET seen = 0");
        journal::Journal& j = *recorder.journal();
        start = Clock::now();
        const journal::IdsResult unseen = j.UnseenIds();
        readUnseen.push_back(msSince(start));
        if (!unseen || unseen.ids.size() != static_cast<std::size_t>(calls))
            die("the journal did not give every unseen call");
        sqlite3_stmt* ids = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM calls WHERE seen = 0", -1, &ids, nullptr);
        start = Clock::now();
        std::vector<std::int64_t> got;
        while (sqlite3_step(ids) == SQLITE_ROW)
            got.push_back(sqlite3_column_int64(ids, 0));
        bareUnseenIds.push_back(msSince(start));
        sqlite3_finalize(ids);
        sqlite3_close(db);
        if (got.size() != unseen.ids.size())
            die("bare SQLite found another number of unseen calls");
        start = Clock::now();
        if (!j.MarkAllSeen())
            die("MarkAllSeen failed");
        markSeen.push_back(msSince(start));
    }

    // Typing into the filter, each keystroke until the table has painted; the floor's search for the same
    // text right after it.
    list.oeffnen();
    if (!runUntil([&] { return shownAndPainted(&list, listPaint); }))
        die("the Anrufliste did not show within 5 s");
    filter->setFocus();
    BareSearch bareSearch(base + "db");
    std::vector<double> typed, erased, bareTyped, bareErased;
    std::int64_t matchesSeen = 0;
    for (int round = 0; round < FilterRounds; ++round) {
        for (const char* search : Searches) {
            const QString text = QString::fromUtf8(search);
            auto keystroke = [&](bool typing, int at) {
                listPaint.painted = false;
                start = Clock::now();
                if (typing)
                    sendKey(filter,
                            text.at(at).isDigit() ? Qt::Key_0 + text.at(at).digitValue() : Qt::Key_unknown,
                            text.mid(at, 1));
                else
                    sendKey(filter, Qt::Key_Backspace, QString());
                if (!runUntil([&] { return listPaint.painted; }))
                    die("the table did not paint within 5 s after a keystroke");
                (typing ? typed : erased).push_back(msSince(start));

                const std::string now = filter->text().toStdString();
                std::size_t pageRows = 0;
                start = Clock::now();
                const std::int64_t bareCount = bareSearch.run(now, pageRows);
                (typing ? bareTyped : bareErased).push_back(msSince(start));
                if (bareCount != list.model().rowCount())
                    die("\"" + now + "\": the list shows " + std::to_string(list.model().rowCount()) +
                        " calls, bare SQLite finds " + std::to_string(bareCount));
                if (pageRows != static_cast<std::size_t>(std::min<std::int64_t>(bareCount, PageRows)))
                    die("bare SQLite's first page is short");
                matchesSeen += bareCount;
            };
            for (int at = 0; at < text.size(); ++at)
                keystroke(true, at);
            if (filter->text() != text)
                die("the filter field holds \"" + filter->text().toStdString() + "\" after typing " + search);
            for (int at = static_cast<int>(text.size()) - 1; at >= 0; --at)
                keystroke(false, at);
            if (!filter->text().isEmpty())
                die("the filter field is not empty after erasing");
        }
    }
    const long rssFiltered = rssKb();
    closeWindow(&list);

    const Spread o = spread(oursOpen), b = spread(bareOpen), c = spread(coldOpen);
    std::vector<double> allKeys = typed, allBare = bareTyped;
    allKeys.insert(allKeys.end(), erased.begin(), erased.end());
    allBare.insert(allBare.end(), bareErased.begin(), bareErased.end());
    const Spread k = spread(allKeys), kb = spread(allBare), t = spread(typed), tb = spread(bareTyped),
                 e = spread(erased), eb = spread(bareErased);
    std::printf("\n");
    row("figure (median / 99th percentile)", "ours", "floor", "reference");
    row(("open, " + std::to_string(Opens) + " times").c_str(), medianP99(o), medianP99(b), "<= 300 ms");
    row("  first open / slowest", ms(oursOpen.front()) + " / " + ms(o.max),
        ms(bareOpen.front()) + " / " + ms(b.max), "");
    row(("open after " + std::to_string(calls) + " unseen calls (" + std::to_string(ColdOpens) + "x)")
            .c_str(),
        ms(c.median) + " / max " + ms(c.max), "-", "");
    row("  of which reading the unseen calls' ids (median)", ms(spread(readUnseen).median),
        ms(spread(bareUnseenIds).median) + " (ids only)", "");
    row("  of which marking them seen (median)", ms(spread(markSeen).median), "-", "");
    row(("filter, all " + std::to_string(k.n) + " keystrokes").c_str(), medianP99(k), medianP99(kb),
        "<= 50 ms per keystroke");
    row(("  typing (" + std::to_string(t.n) + ")").c_str(), medianP99(t), medianP99(tb), "");
    row(("  Backspace (" + std::to_string(e.n) + ")").c_str(), medianP99(e), medianP99(eb), "");
    row("  slowest keystroke", ms(k.max), ms(kb.max), "");
    std::printf(
        "(open: oeffnen() until the window is exposed and its table painted, %d new unseen calls before "
        "each;\n floor: a bare QDialog %dx%d with an empty QTableView; filter: the texts",
        NewCallsPerOpen, bare.width(), bare.height());
    for (const char* s : Searches)
        std::printf(" \"%s\"", s);
    std::printf(
        " typed and erased %d times, each keystroke until the table painted;\n floor: bare SQLite count + "
        "first page of %d with LIKE on the same file, same text; matches agreed on every keystroke, "
        "%lld in all)\n",
        FilterRounds, PageRows, static_cast<long long>(matchesSeen));
    std::printf(
        "VmRSS of this program: %ld kB with the journal open, %ld kB after the openings, %ld kB after "
        "filtering\n",
        rssStart, rssOpened, rssFiltered);
    return 0;
}
