// Names from contacts at the sizes the contact sync promises:
// - 10,000 contacts from their vCards to phone book entries (reading and splitting every number), the work a
//   first sync does on its own thread once the address book is downloaded (limit for the whole first sync:
//   10 s, download included);
// - the index rebuilt from 100,000 phone book entries and 10,000 synced ones, the work the sync's thread does
//   when a sync changed something (the main thread then only takes the built index over);
// - the caller lookup in that index (limit 5 us, as without contacts), beside the lookup in the index of the
//   phone book alone.
// Usage: bench_contacts [google benchmark options]; the files go to $TMPDIR (default /tmp).
#include "contacts/vcard.h"
#include "figures.h"
#include "server/contactbook.h"
#include "server/phonebook.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ringcast::server;
using Clock = std::chrono::steady_clock;
using namespace benchfigures;

constexpr int BookEntries = 100000;
constexpr int Contacts = 10000;

struct Fixture {
    std::string dir;
    std::string vcards;
    std::vector<std::string> book;
    std::vector<std::string> synced;
    std::vector<std::string> callers;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ringcast-contacts-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        std::mt19937 random(27);
        for (int i = 0; i < BookEntries; ++i)
            book.push_back(EntryLine({"49", std::to_string(200 + i % 700), std::to_string(1000000 + i),
                                      "Eintrag " + std::to_string(i)}));
        // Cards as address books write them: a home number in one of the written forms and a mobile one.
        const std::string forms[] = {"030 / ", "+49 30 ", "(030) ", "0049-30-"};
        for (int i = 0; i < Contacts; ++i) {
            const std::string home = forms[i % 4] + std::to_string(2000000 + i);
            const std::string mobile = "+49 171 " + std::to_string(3000000 + i);
            vcards += "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:k" + std::to_string(i) + "\r\nFN:Kontakt " +
                      std::to_string(i) +
                      " M\xC3\xBCller\r\nN:M\xC3\xBCller;Kontakt;;;\r\nTEL;TYPE=HOME:" + home +
                      "\r\nTEL;TYPE=CELL:" + mobile + "\r\nEMAIL:k" + std::to_string(i) +
                      "@example.org\r\nEND:VCARD\r\n";
        }
        KnownNumbers known;
        synced = EntriesFromContacts(contacts::ReadVCards(vcards).contacts, 49, known).lines;
        for (int i = 0; i < 1000; ++i) {
            const int n = static_cast<int>(random() % Contacts);
            const int b = static_cast<int>(random() % BookEntries);
            callers.push_back("030" + std::to_string(2000000 + n));
            callers.push_back("+49171" + std::to_string(3000000 + n));
            callers.push_back("0" + std::to_string(200 + b % 700) + std::to_string(1000000 + b));
            callers.push_back("+4989" + std::to_string(n)); // nobody
        }
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

LineList bookAndSynced(const Fixture& fx) {
    LineList all;
    for (const std::string& l : fx.book)
        all.push_back(l);
    for (const std::string& l : fx.synced)
        all.push_back(l);
    return all;
}

void BM_ContactsToEntries(benchmark::State& state) {
    Fixture& fx = fixture();
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        KnownNumbers known;
        ContactEntries made = EntriesFromContacts(contacts::ReadVCards(fx.vcards).contacts, 49, known);
        samples.push_back(toSeconds(Clock::now() - start));
        if (made.lines.size() != 2u * Contacts)
            state.SkipWithError("not every number became an entry");
    }
    record("contacts to entries", samples);
}
BENCHMARK(BM_ContactsToEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildWithSynced(benchmark::State& state) {
    Fixture& fx = fixture();
    const LineList all = bookAndSynced(fx);
    PhoneBookIndex index(fx.dir + "/with.lst");
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        index.rebuild(all);
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("rebuild with synced", samples);
}
BENCHMARK(BM_RebuildWithSynced)->Unit(benchmark::kMillisecond)->Iterations(5);

void lookups(benchmark::State& state, PhoneBookIndex& index, const std::vector<std::string>& callers,
             const char* name) {
    std::vector<double> samples;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& caller = callers[next];
        next = (next + 1) % callers.size();
        auto start = Clock::now();
        std::string found = index.anrufer_suchen(caller);
        samples.push_back(toSeconds(Clock::now() - start));
        benchmark::DoNotOptimize(found.data());
    }
    record(name, samples);
}

void BM_LookupWithSynced(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex index(fx.dir + "/with.lst");
    index.rebuild(bookAndSynced(fx));
    // The synced names are found, and the table answers.
    if (index.anrufer_suchen("+491713000000") != "Kontakt 0 M\xFCller" ||
        index.anrufer_suchen("0302000001") != "Kontakt 1 M\xFCller")
        state.SkipWithError("a synced number is not found");
    if (!index.lastLookupFromTable())
        state.SkipWithError("the table does not answer");
    lookups(state, index, fx.callers, "lookup with synced");
}
BENCHMARK(BM_LookupWithSynced)->Unit(benchmark::kMicrosecond)->Iterations(100000);

void BM_LookupBookOnly(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex index(fx.dir + "/book.lst");
    index.rebuild(fx.book);
    lookups(state, index, fx.callers, "lookup book only");
}
BENCHMARK(BM_LookupBookOnly)->Unit(benchmark::kMicrosecond)->Iterations(100000);

void summary() {
    std::printf(
        "\ncontacts: %d synced, %d in the phone book      ours         reference                  limit\n",
        Contacts, BookEntries);
    auto row = [](const char* what, const std::string& ours, const std::string& reference,
                  const char* limit) {
        std::printf("%-45s %-12s %-26s %s\n", what, ours.c_str(), reference.c_str(), limit);
    };
    row("10,000 vCards to entries (sync thread)", show("contacts to entries"), "-", "10 s with download");
    row("index rebuild with synced (sync thread)", show("rebuild with synced"), "-", "-");
    row("lookup, median", show("lookup with synced", Pick::Median, 2),
        show("lookup book only", Pick::Median, 2) + " (book only)", "5 us");
    row("lookup, 99th percentile", show("lookup with synced", Pick::P99, 2),
        show("lookup book only", Pick::P99, 2) + " (book only)", "-");
}

} // namespace

int main(int argc, char** argv) {
    return runThenSummarize(argc, argv, summary);
}
