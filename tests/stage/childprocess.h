#pragma once
// Runs a piece of a test in a forked child: with a time limit (a read that blocks on a FIFO fails the test
// instead of hanging it), with limits of its own (RLIMIT_FSIZE), or as an ordinary user. Tests often run as
// root, and root reads a file of mode 000 and writes into any folder; the child then drops to "nobody".
#include <cerrno>
#include <csignal>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

inline constexpr uid_t NobodyId = 65534;

struct ChildRun {
    bool started = false;    // fork worked
    bool finished = false;   // ended by itself within the time
    bool droppedUser = true; // false: it was to run as another user and could not become that user
    std::string output;      // what fn returned
};

// Runs fn in a child and returns its text. asNobody: when the test runs as root, the child becomes
// uid/gid 65534 first; otherwise it stays the (already unprivileged) user it is.
inline ChildRun RunInChild(const std::function<std::string()>& fn, int timeoutMs = 5000,
                           bool asNobody = false) {
    constexpr int CannotDrop = 77;
    ChildRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return run;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (asNobody && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NobodyId, NobodyId, NobodyId) != 0 ||
                ::setresuid(NobodyId, NobodyId, NobodyId) != 0)
                ::_exit(CannotDrop);
        }
        std::string out = fn();
        const char* data = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(pipeFds[1], data, left);
            if (n <= 0)
                ::_exit(2);
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    run.started = true;
    ::close(pipeFds[1]);
    bool ended = false;
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // no word within the time: the child hangs
        char buffer[4096];
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.droppedUser = !(WIFEXITED(status) && WEXITSTATUS(status) == CannotDrop);
    return run;
}

} // namespace testsupport
