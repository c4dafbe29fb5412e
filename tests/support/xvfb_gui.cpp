/*
 * Starts Xvfb at 1024x768x24, lets it choose a free display number and report it through
 * descriptor 3, and terminates it on destruction. Nothing throws: a failed pipe, fork or report
 * leaves display_ empty, which running() reports.
 */
#include "support/xvfb_gui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qvr::test {

XvfbServer::XvfbServer() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  // In the child, dup2 gives descriptor 3 without close-on-exec; when the pipe already sits at 3,
  // dup2 would change nothing, so the flag is cleared directly.
  if (pid_ == 0) {
    // The write end must survive exec for -displayfd to use it.
    if (fds[1] == 3)
      fcntl(3, F_SETFD, 0);
    else
      dup2(fds[1], 3);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes the display number and a newline once it accepts clients.
  std::string number;
  pollfd waiter{fds[0], POLLIN, 0};
  // Stops at the newline, end of file, a read error, or a poll that sees nothing for 20 s.
  while (number.find('\n') == std::string::npos && poll(&waiter, 1, 20000) > 0) {
    char buffer[16];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  // At least one digit must come before the newline.
  if (const auto end = number.find('\n'); end != std::string::npos && end > 0)
    display_ = ":" + number.substr(0, end);
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qvr::test
