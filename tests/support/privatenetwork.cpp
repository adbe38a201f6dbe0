#include "support/privatenetwork.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace testsupport {
namespace {

bool writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace

std::string EnterNetworkWithoutInterfaces() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return "";
    }
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot write the user namespace's id maps";
    return "";
}

std::string EnterPrivateNetwork() {
    if (std::string error = EnterNetworkWithoutInterfaces(); !error.empty())
        return error;
    const char* script = "ip link set lo up && "
                         "ip link add rcv0 type veth peer name rcv1 && "
                         "ip addr add 10.77.0.1/24 dev rcv0 && "
                         "ip link set rcv0 up && ip link set rcv1 up && "
                         "ip route add default dev rcv0";
    int rc = std::system(script);
    if (rc != 0)
        return "setting up the private network failed (ip exited with " + std::to_string(rc) + ")";
    return "";
}

bool EnterPrivateNetworkOrLoopback() {
    const std::string error = EnterPrivateNetwork();
    if (!error.empty())
        std::fprintf(stderr, "note: no private network namespace (%s); using loopback\n", error.c_str());
    return error.empty();
}

} // namespace testsupport
