// The phone book at 100,000 entries: `laden` (read the phone book file, rebuild the index), the import of
// an external phone book, and the caller lookup. Each is printed beside its reference from the same run:
// - laden and import: the same file work without the index logic (read the book, write an index-sized
//   file through the same atomic replace), i.e. the floor the disk sets;
// - lookup: the plain sequential scan of the index file for the same callers (the index's own fallback
//   when its table cannot answer).
// Usage: bench_phonebook [google benchmark options]; the files go to $TMPDIR (default /tmp).
#include "figures.h"
#include "server/phonebook.h"
#include "stage/settings.h"

#include <benchmark/benchmark.h>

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

// A benchmark whose files cannot be written measures nothing.
void mustWrite(const stage::FileResult& written) {
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error.c_str());
        std::abort();
    }
}

using namespace ringcast::server;
using Clock = std::chrono::steady_clock;
using namespace benchfigures;

constexpr int Entries = 100000;
constexpr int Callers = 1000;
constexpr int ScanCallers = 100; // the scan reads up to 35 MB per lookup; a hundred of them is enough

struct Fixture {
    std::string dir;
    std::string external, tel, lst, telFloor, lstFloor;
    std::vector<std::string> book;
    std::string indexContent;
    std::vector<std::string> callers;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ringcast-phonebook-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        external = dir + "/Import.tel";
        tel = dir + "/Ringcast_Server.tel";
        lst = dir + "/Ringcast_Server.lst";
        telFloor = dir + "/floor.tel";
        lstFloor = dir + "/floor.lst";

        std::mt19937 random(4711);
        const char* countries[] = {"49", "49", "49", "43", "41", "1", "33"};
        auto digits = [&](int low, int high, bool leadingZero) {
            std::string s;
            int n = std::uniform_int_distribution<int>(low, high)(random);
            for (int i = 0; i < n; ++i) {
                int d = std::uniform_int_distribution<int>(i == 0 && !leadingZero ? 1 : 0, 9)(random);
                s += static_cast<char>('0' + d);
            }
            return s;
        };
        std::vector<EntryFields> entries;
        for (int i = 0; i < Entries; ++i) {
            EntryFields f{countries[std::uniform_int_distribution<int>(0, 6)(random)], digits(2, 5, false),
                          digits(4, 8, false), "Teilnehmer " + std::to_string(i)};
            if (i % 50 == 0)
                f.anrufer = EncodeQuotes("Firma \"" + std::to_string(i) + "\" GmbH");
            book.push_back(EntryLine(f));
            entries.push_back(std::move(f));
        }
        indexContent = PhoneBookIndex::IndexContent(book);
        WriteLinesFile(external, book, false);
        WriteLinesFile(tel, book, false);

        // Four in five callers are in the book, in any of the nine number forms; the rest are not.
        for (int i = 0; i < Callers; ++i) {
            if (i % 5 == 4) {
                callers.push_back("0999" + digits(6, 8, true));
                continue;
            }
            const EntryFields& f = entries[std::uniform_int_distribution<int>(0, Entries - 1)(random)];
            callers.push_back(NumberForms(f)[std::uniform_int_distribution<std::size_t>(0, 8)(random)]);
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

// What TForm3::laden does besides filling the list widget: read the phone book file, rebuild the index.
void laden(const Fixture& fx, PhoneBookIndex& index) {
    LinesFile file = ReadLinesFile(fx.tel);
    if (file.status != LinesFile::Status::Loaded)
        std::abort();
    index.rebuild(file.lines);
}

void BM_Laden(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex index(fx.lst);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        laden(fx, index);
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("laden", samples);
}
BENCHMARK(BM_Laden)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LadenFloor(benchmark::State& state) {
    Fixture& fx = fixture();
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        LinesFile file = ReadLinesFile(fx.tel);
        benchmark::DoNotOptimize(file.lines);
        mustWrite(stage::WriteFileAtomically(fx.lstFloor, fx.indexContent));
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("laden floor", samples);
}
BENCHMARK(BM_LadenFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// Import as the main window does it: read the chosen file, save it as the phone book, then `laden`.
void BM_Import(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex index(fx.lst);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        LinesFile chosen = ReadLinesFile(fx.external);
        if (chosen.status != LinesFile::Status::Loaded)
            std::abort();
        WriteLinesFile(fx.tel, chosen.lines, false);
        laden(fx, index);
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("import", samples);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportFloor(benchmark::State& state) {
    Fixture& fx = fixture();
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        LinesFile chosen = ReadLinesFile(fx.external);
        mustWrite(stage::WriteFileAtomically(fx.telFloor, JoinCrLf(chosen.lines)));
        LinesFile again = ReadLinesFile(fx.telFloor);
        benchmark::DoNotOptimize(again.lines);
        mustWrite(stage::WriteFileAtomically(fx.lstFloor, fx.indexContent));
        samples.push_back(toSeconds(Clock::now() - start));
    }
    record("import floor", samples);
}
BENCHMARK(BM_ImportFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// One lookup per iteration, cycling through the callers, each timed on its own for the median.
void lookups(benchmark::State& state, PhoneBookIndex& index, std::size_t callerCount, const char* name) {
    Fixture& fx = fixture();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& caller = fx.callers[next];
        next = (next + 1) % callerCount;
        auto start = Clock::now();
        std::string found = index.anrufer_suchen(caller);
        samples.push_back(toSeconds(Clock::now() - start));
        benchmark::DoNotOptimize(found.data());
    }
    record(name, samples);
}

void BM_Lookup(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex index(fx.lst);
    laden(fx, index);
    // The table must give the scan's answers; a fast wrong answer is no figure.
    PhoneBookIndex scan(fx.lst);
    for (int i = 0; i < ScanCallers; ++i)
        if (index.anrufer_suchen(fx.callers[i]) != scan.anrufer_suchen(fx.callers[i]) ||
            !index.lastLookupFromTable()) {
            state.SkipWithError("table and scan disagree");
            return;
        }
    lookups(state, index, fx.callers.size(), "lookup");
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMicrosecond)->Iterations(100000);

void BM_LookupScan(benchmark::State& state) {
    Fixture& fx = fixture();
    PhoneBookIndex writer(fx.lst);
    laden(fx, writer);
    PhoneBookIndex scan(fx.lst); // never rebuilt, so every lookup reads the index file line by line
    lookups(state, scan, ScanCallers, "lookup scan");
}
BENCHMARK(BM_LookupScan)->Unit(benchmark::kMicrosecond)->Iterations(ScanCallers);

void summary() {
    std::printf("\nphone book of %d entries             ours         reference                  limit\n",
                Entries);
    auto row = [](const char* what, const std::string& ours, const std::string& reference,
                  const char* limit) {
        std::printf("%-37s %-12s %-26s %s\n", what, ours.c_str(), reference.c_str(), limit);
    };
    row("laden (read book, rebuild index)", show("laden", Pick::Median, 2),
        show("laden floor", Pick::Median, 2) + " (file floor)", "1 s");
    row("import (read, save, laden)", show("import", Pick::Median, 2),
        show("import floor", Pick::Median, 2) + " (file floor)", "2 s");
    row("lookup, median", show("lookup", Pick::Median, 2), show("lookup scan", Pick::Median, 2) + " (scan)",
        "10 us");
    row("lookup, 99th percentile", show("lookup", Pick::P99, 2),
        show("lookup scan", Pick::P99, 2) + " (scan)", "-");
    std::printf(
        "(medians; laden/import of 5 runs, lookups of 100000 over %d callers, scan of the first %d)\n",
        Callers, ScanCallers);
    std::error_code ec;
    const Fixture& fx = fixture();
    std::printf("phone book file %.1f MB, index file %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(fx.tel, ec)) / 1e6,
                static_cast<double>(std::filesystem::file_size(fx.lst, ec)) / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    return benchfigures::runThenSummarize(argc, argv, summary);
}
