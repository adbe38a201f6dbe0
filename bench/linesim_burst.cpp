// Capacity of the line simulator: `burst` of 1000 calls at 500 calls per second to one application (through
// the real libcapi20) that ignores every call, as the server does. Every CONNECT_IND must arrive and every
// call must be cleared; the box's CPU time is reported. Usage: bench_linesim_burst [COUNT [RATE]]
#include "linesim/capimessage.h"
#include "support/linesimprocess.h"
#include "support/tempdir.h"

#include <capi20.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// User plus system CPU time of a process, in seconds.
double cpuSeconds(int pid) {
    // If the process has already gone, the file does not open, the text stays empty and the search
    // below yields -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so only the last
    // ")" marks its end. Skipping two characters from there lands on field 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 to match the field numbers of proc(5), where 14 is user time and 15 is
    // system time, both in clock ticks.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // At 100 ticks per second, 120 user plus 30 system ticks give 1.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Overwrites the ApplId in the caller's message, then encodes it into a zeroed local buffer for
// the library.
void put(unsigned appl, _cmsg& m) {
    unsigned char buffer[SEND_BUFSIZ];
    std::memset(buffer, 0, sizeof buffer);
    m.ApplId = static_cast<_cword>(appl);
    capi_cmsg2message(&m, buffer);
    capi20_put_message(appl, buffer);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double rate = argc > 2 ? std::atof(argv[2]) : 500.0;
    // Text that is not a number becomes 0 in atoi and atof, so it ends here too.
    if (count < 1 || rate <= 0) {
        std::fprintf(stderr, "usage: bench_linesim_burst [COUNT [RATE]]\n");
        return 2;
    }
    testsupport::LineSimulatorProcess box;
    if (!box.running()) {
        std::fprintf(stderr, "the line simulator did not start\n");
        return 1;
    }
    testsupport::TempDir home;
    // libcapi20 looks for its configuration under HOME, so this and the setenv must come before
    // capi20_register.
    box.writeCapiConfig(home.path().string());
    ::setenv("HOME", home.path().c_str(), 1);

    unsigned appl = 0;
    if (capi20_register(2, 7, 1024, &appl) != 0) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    _cmsg m;
    linesim::initMessage(m, static_cast<std::uint16_t>(appl), linesim::commandWord(CAPI_LISTEN, CAPI_REQ), 1,
                         1);
    m.InfoMask = 2;
    m.CIPmask = 0x1FFF03FE;
    // CONNECT_INDs go only to an application that listens, so this precedes the burst. The
    // confirmation is not awaited; the loop below fetches it and matches neither branch.
    put(appl, m);

    const double cpuBefore = cpuSeconds(box.pid());
    const auto start = std::chrono::steady_clock::now();
    std::string burstReply;
    // The burst command runs on its own thread so that this one can answer calls meanwhile.
    // burstReply belongs to that thread until the join.
    std::thread control([&] {
        std::ostringstream line;
        line << "burst count=" << count << " rate=" << rate << " to=5551 from-prefix=0301 ring-seconds=0.2";
        const auto replies =
            box.control(line.str(), std::chrono::seconds(count / static_cast<int>(rate) + 60));
        burstReply = replies.empty() ? "(no answer)" : replies.back();
    });

    int offered = 0, cleared = 0;
    // With the defaults this is 1000 / 500 + 30 = 32 s, so a lost call ends in FAIL instead of an
    // endless wait.
    const auto deadline = start + std::chrono::seconds(static_cast<int>(count / rate) + 30);
    while (cleared < count && std::chrono::steady_clock::now() < deadline) {
        // Waiting at most 200 ms lets the loop look at the deadline even when no message comes.
        timeval tv{0, 200000};
        if (capi20_waitformessage(appl, &tv) != 0)
            continue;
        unsigned char* raw = nullptr;
        if (capi20_get_message(appl, &raw) != 0)
            continue;
        _cmsg in;
        capi_message2cmsg(&in, raw);
        const std::uint32_t plci = in.adr.adrPLCI;
        if (in.Command == CAPI_CONNECT && in.Subcommand == CAPI_IND) {
            ++offered;
            _cmsg alert;
            linesim::initMessage(alert, static_cast<std::uint16_t>(appl),
                                 linesim::commandWord(CAPI_ALERT, CAPI_REQ), 0, plci);
            put(appl, alert);
            _cmsg resp;
            linesim::initMessage(resp, static_cast<std::uint16_t>(appl),
                                 linesim::commandWord(CAPI_CONNECT, CAPI_RESP), 0, plci);
            // 1 means ignore, so the application neither takes nor refuses the call, and its end
            // arrives later as a DISCONNECT_IND.
            resp.Reject = 1;
            put(appl, resp);
        } else if (in.Command == CAPI_DISCONNECT && in.Subcommand == CAPI_IND) {
            ++cleared;
            _cmsg resp;
            // CAPI keeps the PLCI in use until this response arrives.
            linesim::initMessage(resp, static_cast<std::uint16_t>(appl),
                                 linesim::commandWord(CAPI_DISCONNECT, CAPI_RESP), 0, plci);
            put(appl, resp);
        }
    }
    control.join();
    // The last DISCONNECT_RESPs are on their way: wait until the box holds no call.
    bool empty = false;
    // Up to 300 rounds with 10 ms pauses, about 3 s plus the time of the queries; one status line
    // starting with "call " means another round.
    for (int i = 0; i < 300 && !empty; ++i) {
        empty = true;
        for (const auto& l : box.control("status"))
            empty = empty && l.rfind("call ", 0) != 0;
        if (!empty)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wall time also covers the join and the wait for an empty box, so the percentage is an
    // average over all of that.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(box.pid()) - cpuBefore;
    capi20_release(appl);

    // Counts the trace lines that begin with "! "; each comparison adds 0 or 1.
    int missing = 0;
    for (const auto& l : box.lines())
        missing += l.rfind("! ", 0) == 0;
    std::printf("burst of %d calls at %g calls/s: %s\n", count, rate, burstReply.c_str());
    std::printf("CONNECT_IND delivered: %d, calls cleared: %d, box empty afterwards: %s, complaints in the "
                "trace: %d\n",
                offered, cleared, empty ? "yes" : "no", missing);
    std::printf("wall time %.2f s, box CPU time %.3f s = %.1f%% of one core\n", wall, cpu,
                100.0 * cpu / wall);
    // Equality also fails the run when more indications arrive than calls were ordered.
    const bool ok = offered == count && cleared == count && empty && missing == 0 &&
                    burstReply.rfind("ok offered=" + std::to_string(count), 0) == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
