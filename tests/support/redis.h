// A real redis-server of the test's own: on a free loopback port, with its own
// folder, keeping nothing on disk; it can be stopped and started again on the
// same port, as an operator's restart would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace qvr::test {

class RedisProcess {
 public:
  RedisProcess();
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // False when it did not accept connections in time.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stop();
  int port() const { return port_; }
  // "redis://127.0.0.1:PORT"
  std::string url() const;
  // What redis-cli prints for the command (arguments split on spaces).
  std::string cli(const std::string& command) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port nobody listens on right now.
int free_tcp_port();

}  // namespace qvr::test
