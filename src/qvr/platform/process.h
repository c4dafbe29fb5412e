// Running another program with a fixed argument vector: no shell, nothing a
// peer sent ever among the arguments.
#pragma once

#include <string>
#include <vector>

namespace qvr::platform {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not start or was killed
  std::string output;  // standard output, at most 64 KiB
};

// Runs argv[0] (an absolute path) with the rest as its arguments and waits
// for it; standard error goes where ours goes.
CommandResult run_command(const std::vector<std::string>& argv);

// The program's own executable.
std::string own_executable();

}  // namespace qvr::platform
