#pragma once
#include <string>
#include <vector>

namespace linesim {

// Exit codes of the command line.
enum ExitCode { kExitOk = 0, kExitRefused = 1, kExitUsage = 2, kExitUnreachable = 3 };

// `ringcast-linesim <command> ...` (see README.md); returns the process exit code.
int runCli(const std::vector<std::string>& args);

} // namespace linesim
