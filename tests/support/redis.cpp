/*
 * Runs a redis-server child for one test and talks to it through redis-cli. The port is chosen
 * once, in the constructor, so start after stop reuses the same port and URL. start spawns the
 * server with saving and the append-only file turned off and its files in the TempDir, then polls
 * the port until it accepts. stop kills with SIGKILL and reaps the child.
 */
#include "support/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace qvr::test {
namespace {

// True only when a TCP connect to the loopback port succeeds; the probe socket is closed either
// way.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 makes the kernel choose a port, which getsockname reads back; the socket is
// closed before returning, so the port is not held.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return ntohs(at.sin_port);
}

RedisProcess::RedisProcess() : port_(free_tcp_port()) {}

RedisProcess::~RedisProcess() { stop(); }

bool RedisProcess::start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_.path().string(), "--logfile",
                                   (dir_.path() / "redis.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    // A child that exited before accepting is reaped here, so start fails at once rather than
    // waiting out the whole timeout.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void RedisProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisProcess::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

std::string RedisProcess::cli(const std::string& command) const {
  std::vector<std::string> args = {"-p", std::to_string(port_)};
  std::istringstream words(command);
  // Split on whitespace: "SET k v" becomes three arguments after "-p PORT", so no argument can
  // hold a space.
  for (std::string word; words >> word;) args.push_back(word);
  return run_process("redis-cli", args).out;
}

}  // namespace qvr::test
