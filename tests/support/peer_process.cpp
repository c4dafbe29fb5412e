/*
 * Runs a peer program with pipes for stdin and stdout and a temporary file for stderr. A reader
 * thread splits stdout into lines, parses each as JSON, and appends it under mutex_ together with
 * a not-taken flag. wait_for hands out the first untaken line with a given signal and marks it
 * taken, so repeated waits get successive lines. The process ends by SIGTERM, by closing stdin, or
 * by SIGKILL in the destructor, and wait_exit caches the exit code once it has reaped the child.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvr::test {

std::string peer_binary() { return QVR_PEER_BINARY; }

PeerProcess::PeerProcess(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env)
    : PeerProcess(peer_binary(), args, env) {}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2], out[2];
  // If either pipe cannot be made, no process starts and pid_ stays -1, so wait_exit returns -1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  char tmpl[] = "/tmp/qvr-peer-stderr-XXXXXX";
  stderr_fd_ = mkstemp(tmpl);
  stderr_path_ = tmpl;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no orphan outlives a crashed test
    // The pipes are O_CLOEXEC, but dup2 gives the new descriptors 0, 1 and 2 no close-on-exec
    // flag, so only these copies survive execv.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(stderr_fd_, STDERR_FILENO);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Exit code 127 tells the parent that execv itself failed.
    _exit(127);
  }
  // The parent closes the child's ends so that read in read_stdout returns 0 once the child's
  // stdout closes.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_stdout(fd); });
}

PeerProcess::~PeerProcess() {
  // The child is killed only if it has not already been reaped by wait_exit.
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Joined after the kill and the close of stdin, because the reader only stops at end of file.
  if (reader_.joinable()) reader_.join();
  if (stderr_fd_ >= 0) close(stderr_fd_);
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

// A partial line stays in pending: reading "a\nb" stores "a" and keeps "b" until its newline
// arrives.
void PeerProcess::read_stdout(int fd) {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Json parsed = Json::parse(line, nullptr, false);
      // A line that is not JSON, such as "hello", is stored as {"signal":"?","args":["hello"]}.
      if (parsed.is_discarded()) parsed = Json{{"signal", "?"}, {"args", Json::array({line})}};
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(parsed));
      // taken_ runs parallel to lines_, with one flag per line at the same index.
      taken_.push_back(false);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<Json> PeerProcess::wait_for(const std::string& signal,
                                          std::chrono::milliseconds timeout, const Match& match) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t looked = 0;
  while (true) {
    // looked is not reset after a wakeup, so within one call each line is checked only once and
    // new lines are checked as they arrive.
    for (; looked < lines_.size(); ++looked) {
      const Json& line = lines_[looked];
      if (taken_[looked] || line.value("signal", "") != signal) continue;
      if (match && !match(line["args"])) continue;
      taken_[looked] = true;
      return line["args"];
    }
    // ended_ is checked only after the scan, so lines that arrived before end of file can still
    // match.
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<std::string> PeerProcess::signal_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.value("signal", ""));
  return out;
}

bool PeerProcess::seen(const std::string& signal) const {
  const auto all = signal_names();
  return std::find(all.begin(), all.end(), signal) != all.end();
}

bool PeerProcess::send_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string text = line + "\n";
  // True only if the whole line, newline included, went out in a single write.
  return write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int PeerProcess::terminate_and_wait(std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !exit_code_) kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

int PeerProcess::close_stdin_and_wait(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return wait_exit(timeout);
}

int PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by a signal records -1.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return *exit_code_;
    }
    // Polls every 20 ms until the deadline, then returns -1 without caching anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string PeerProcess::stderr_text() const {
  // Reads the temporary file from its start, so each call returns all of the stderr written so
  // far.
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qvr::test
