// main() of the test programs that send or receive datagrams. It moves the program into a network namespace
// of its own before anything else runs (no thread may exist yet), so nothing a test sends reaches the
// machine's network. Built once per kind of network (RINGCAST_TEST_NETWORK) in tests/support and linked into
// each such program by ringcast_add_test.
#include "support/testmain.h"
#include "support/privatenetwork.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#define RINGCAST_TEST_NETWORK_HOST 0
#define RINGCAST_TEST_NETWORK_PRIVATE 1
#define RINGCAST_TEST_NETWORK_EMPTY 2

#ifndef RINGCAST_TEST_NETWORK
#error "RINGCAST_TEST_NETWORK must be set (ringcast_add_test's NETWORK option)"
#endif

// Weak, so that a test program's own RunTests takes its place.
__attribute__((weak)) int testsupport::RunTests(int& argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

int main(int argc, char** argv) {
#if RINGCAST_TEST_NETWORK == RINGCAST_TEST_NETWORK_PRIVATE
    const std::string error = testsupport::EnterPrivateNetwork();
    if (!error.empty()) {
        std::fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
        return 1;
    }
#elif RINGCAST_TEST_NETWORK == RINGCAST_TEST_NETWORK_EMPTY
    const std::string error = testsupport::EnterNetworkWithoutInterfaces();
    if (!error.empty()) {
        std::fprintf(stderr, "cannot enter an empty network: %s\n", error.c_str());
        return 1;
    }
#endif
    return testsupport::RunTests(argc, argv);
}
