/*
 * Runs a program through fork and execv, with no shell. The child reads /dev/null and writes its
 * standard output into a close-on-exec pipe. The parent drains that pipe, then reaps the child and
 * reports its exit code. own_executable reads the /proc/self/exe link.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qvr/platform/process.h"

namespace qvr::platform {

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  // execv takes char*, but the strings are not modified; the pointers stay valid because argv
  // outlives the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so after exec only standard output still refers to
    // the pipe.
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execv(args[0], args.data());
    // 127 is the exit code when execv fails; _exit skips the parent's atexit handlers and
    // buffered-stream flushing in the forked copy.
    _exit(127);
  }
  // The write end must be closed here, or the read loop would never see EOF.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The loop keeps draining after the cap so the child never blocks on a full pipe; the last
    // chunk is appended whole, so at 65000 bytes a 4096-byte read gives 69096.
    if (result.output.size() < 65536) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1; a failed exec gives 127.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string own_executable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // On error the result is an empty string.
  return error ? std::string() : path.string();
}

}  // namespace qvr::platform
