// main() of the client tests: a private network first (before any thread starts), then the application
// object that the widgets need.
#include "support/privatenetwork.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
#ifdef CLIENT_TEST_PRIVATE_NETWORK
    std::string error = testsupport::EnterPrivateNetwork();
    if (!error.empty()) {
        std::fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
        return 1;
    }
#endif
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
