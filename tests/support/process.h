// Runs a program to its end and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvr::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not finish in time or could not start
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          int timeout_ms = 30000);

// The quelvar executable of this build.
std::string quelvar_binary();

}  // namespace qvr::test
