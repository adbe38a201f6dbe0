// What the shared test main runs in the client tests, once it has entered the network the test asked for:
// the application object that the widgets need, then the tests.
#include "support/testmain.h"

#include <QApplication>
#include <gtest/gtest.h>

int testsupport::RunTests(int& argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
