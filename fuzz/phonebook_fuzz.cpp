// Reads fuzzed phone book content the way the server loads it (lines, index rebuild) and looks callers up.
//
// Input: the phone book file's content; the part after the first 0x00 octet is one more caller number.
// Checked:
// - the index file on disk is exactly the index content for the lines;
// - every lookup answers what a plain sequential scan of that content answers (first line whose text
//   before its first "=" is the caller; the rest with &#34; turned back into quotes), both from the table
//   kept by rebuild() and from the file when the table cannot be used;
// - the entry line of a line's fields splits back to the same fields when they hold no double quote;
// - turning quotes into &#34; and back gives the name again when it held no "&#34;" itself.
#include "server/phonebook.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace ringcast::server;

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

const std::string& directory() {
    static const std::string dir = [] {
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/phonebook-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    // libFuzzer ends through exit() when its time or run count is up; the folder goes with it.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

std::string getFile(const std::string& path) {
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

// The sequential scan the index format is made for.
std::string scanReference(std::string_view index, std::string_view caller) {
    std::size_t start = 0;
    while (start < index.size()) {
        std::size_t end = index.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = index.size();
        std::string_view line = index.substr(start, end - start);
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && line.substr(0, eq) == caller)
            return DecodeQuotes(line.substr(eq + 1));
        start = end + 1;
    }
    return {};
}

bool noQuote(std::string_view text) {
    return text.find('"') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t cut = in.find('\0');
    const std::string_view content = in.substr(0, cut);
    const std::string_view extraCaller =
        cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);

    try {
        const LineList split = SplitTextLines(content);
        const std::vector<std::string> lines(split.begin(), split.end());
        const std::string path = directory() + "/Ringcast.lst";
        PhoneBookIndex index(path);
        index.rebuild(lines);
        const std::string expected = PhoneBookIndex::IndexContent(lines);
        check(getFile(path) == expected);

        std::vector<std::string> callers{std::string(extraCaller), ""};
        // Callers from a few lines spread over the book keep each run short; every lookup is checked
        // against a scan of the whole index.
        const std::size_t step = lines.size() / 4 + 1;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            EntryFields f = SplitEntryLine(line);
            if (i % step == 0 || i + 1 == lines.size()) {
                for (std::string& form : NumberForms(f))
                    callers.push_back(std::move(form));
                callers.push_back(f.rufnummer.substr(f.rufnummer.size() / 2));
            }
            if (noQuote(f.land) && noQuote(f.vorwahl) && noQuote(f.rufnummer) && noQuote(f.anrufer)) {
                EntryFields back = SplitEntryLine(EntryLine(f));
                check(back.land == f.land && back.vorwahl == f.vorwahl && back.rufnummer == f.rufnummer &&
                      back.anrufer == f.anrufer);
            }
            (void)SplitEntryLineForEditor(line);
            (void)SplitRowFields(line);
            if (line.find(QuoteEntity) == std::string::npos)
                check(DecodeQuotes(EncodeQuotes(line)) == line);
        }

        // A second index object on the same file has no table of its own, so it scans the file.
        PhoneBookIndex scanning(path);
        for (const std::string& caller : callers) {
            const std::string want = scanReference(expected, caller);
            check(index.anrufer_suchen(caller) == want);
            check(scanning.anrufer_suchen(caller) == want);
            check(!scanning.lastLookupFromTable());
        }
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}
