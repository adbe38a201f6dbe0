#pragma once
#include <string>

namespace testsupport {

// Moves the calling process (and every child it starts afterwards) into a fresh, private network namespace
// with loopback up and a veth pair rcv0/rcv1 (10.77.0.1/24 on rcv0, default route over it), so that a
// broadcast to 255.255.255.255 stays inside and loops back to listeners in the same namespace.
// As root it unshares the network alone; otherwise a user namespace as well. Call it before any thread
// starts (for example at the top of main or in a test environment's SetUp). Returns an error text, or ""
// on success.
std::string EnterPrivateNetwork();

// Moves the calling process into a fresh network namespace with no interface up at all (not even loopback),
// so every send fails the way it does on a computer without a usable network. Same rules as above.
std::string EnterNetworkWithoutInterfaces();

// For tests that only use a loopback port the kernel hands out: enters a private network if it can, and
// otherwise notes on standard error that the test runs on the machine's loopback. Returns true inside the
// private network.
bool EnterPrivateNetworkOrLoopback();

// Address of this namespace's veth end.
inline constexpr const char* PrivateNetworkAddress = "10.77.0.1";

} // namespace testsupport
