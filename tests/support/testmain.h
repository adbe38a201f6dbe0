#pragma once

namespace testsupport {

// What main() of a test program does once it stands in the network it asked for (ringcast_add_test's
// NETWORK option): by default it runs the tests. A test program that needs more first (an application
// object, say) defines its own; the shared main then calls that one instead.
int RunTests(int& argc, char** argv);

} // namespace testsupport
