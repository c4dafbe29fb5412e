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

namespace qvr::test {

// A program left running while the test talks to it; killed when the test ends.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running() const;
  // Waits for the program to end on its own; false on time-out.
  bool wait_for_exit(int timeout_ms = 20000);
  // Waits until the standard error so far contains the text; false on time-out or exit.
  bool wait_for_stderr(const std::string& text, int timeout_ms = 20000);
  // SIGTERM, then the exit code (-1 when it had to be killed or crashed).
  int terminate(int timeout_ms = 10000);
  // SIGKILL, as a crash or a power cut stops a program: nothing of its own
  // runs after it; returns once it is gone.
  void kill();
  std::string stderr_text();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qvr::test
