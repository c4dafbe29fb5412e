// A `quelvar-peer` process: the connection manager without a window, whose
// signals arrive as JSON lines that a test can wait for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/json.h"

namespace qvr::test {

// The quelvar-peer executable of this build.
std::string peer_binary();

class PeerProcess {
 public:
  using Match = std::function<bool(const Json& args)>;

  // args: the options after the program name; env: added to the environment.
  PeerProcess(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {});
  // Another program that prints the same kind of lines (the client with
  // its test hooks on).
  PeerProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The args of the first not yet taken line with this signal (and matching,
  // when given); lines before it stay for later waits.
  std::optional<Json> wait_for(const std::string& signal, std::chrono::milliseconds timeout,
                               const Match& match = {});
  // Every signal name seen so far, in order.
  std::vector<std::string> signal_names() const;
  bool seen(const std::string& signal) const;
  // One line on the program's standard input.
  bool send_line(const std::string& line);
  // SIGTERM, then its exit code, or -1.
  int terminate_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the process the orderly way; its exit code, or -1.
  int close_stdin_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  void read_stdout(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_path_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::vector<bool> taken_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::thread reader_;
};

}  // namespace qvr::test
