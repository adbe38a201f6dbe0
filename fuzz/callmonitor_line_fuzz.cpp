// Feeds arbitrary bytes, as a router's call monitor stream, through the line joiner in chunks of sizes taken
// from the input, and parses every line it yields.
//
// Checked: the lines and the count of dropped overlong ones do not depend on how the stream was cut; no line
// holds an LF or is longer than the limit; a parsed event has no reason and fields free of ";" and control
// characters; an ignored line always has a reason; the quote for the log is printable ASCII (plus "…"); the
// outcomes followed from the events never tell more ends than calls rang, and only for calls that rang.
#include "callmonitor/line.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

struct Result {
    std::vector<std::string> lines;
    int overlong = 0;
};

// The ends of ringing calls as CallOutcomes tells them from the parsed events, on a clock that ticks per
// line.
struct Outcomes {
    callmonitor::CallOutcomes outcomes;
    callmonitor::CallOutcomes::Clock::time_point now{};
    std::size_t rings = 0, ends = 0;

    void Take(const callmonitor::CallEvent& event) {
        now += std::chrono::milliseconds(250);
        rings += event.kind == callmonitor::EventKind::Ring;
        if (const auto ended = outcomes.Track(event, now)) {
            ++ends;
            check(ended->rang.count() >= 0);
            check(event.kind == callmonitor::EventKind::Connect ||
                  event.kind == callmonitor::EventKind::Disconnect);
            check(ended->answered == (event.kind == callmonitor::EventKind::Connect));
        }
        check(ends <= rings);
    }
};

void checkField(const std::string& field) {
    for (unsigned char c : field)
        check(c >= 0x20 && c != 0x7F && c != ';');
}

void checkLine(std::string_view line, Outcomes& outcomes) {
    check(line.find('\n') == std::string_view::npos);
    check(line.size() <= callmonitor::LineAssembler::MaxLineLength);
    const callmonitor::ParsedLine parsed = callmonitor::ParseLine(line);
    if (parsed.event) {
        check(parsed.ignoredBecause.empty());
        const auto& e = *parsed.event;
        check(e.time.size() == 17 && !e.connectionId.empty());
        for (const std::string* f :
             {&e.time, &e.connectionId, &e.caller, &e.msn, &e.extension, &e.number, &e.line, &e.duration})
            checkField(*f);
        outcomes.Take(e);
    } else {
        check(!parsed.ignoredBecause.empty());
    }
    const std::string quoted = callmonitor::QuoteForLog(line);
    std::string_view rest = quoted;
    if (rest.size() >= 3 && rest.substr(rest.size() - 3) == "…")
        rest.remove_suffix(3);
    check(rest.size() <= 60);
    for (unsigned char c : rest)
        check(c >= 0x20 && c < 0x7F);
}

Result feed(std::string_view stream, std::string_view sizes) {
    Result r;
    Outcomes outcomes;
    callmonitor::LineAssembler assembler;
    const auto onLine = [&](std::string_view line) {
        checkLine(line, outcomes);
        r.lines.emplace_back(line);
    };
    const auto onOverlong = [&] { ++r.overlong; };
    std::size_t k = 0;
    while (!stream.empty()) {
        std::size_t size = stream.size();
        if (!sizes.empty()) {
            // Mostly small pieces, now and then a large one, so both byte-wise joining and long runs occur.
            const auto s = static_cast<unsigned char>(sizes[k++ % sizes.size()]);
            size = s < 200 ? s + 1u : (s - 199u) * 1000u;
        }
        size = std::min(size, stream.size());
        assembler.Feed(stream.substr(0, size), onLine, onOverlong);
        stream.remove_prefix(size);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte tells how many of the following bytes give the chunk sizes.
    if (size == 0)
        return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(all[0]) % 16, all.size() - 1);
    const std::string_view sizes = all.substr(1, count);
    const std::string_view stream = all.substr(1 + count);

    const Result whole = feed(stream, {});
    const Result pieces = feed(stream, sizes);
    check(whole.lines == pieces.lines);
    check(whole.overlong == pieces.overlong);
    return 0;
}
