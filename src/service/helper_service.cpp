/*
 * Keeps one worker process running on the display that is in front. run_forever asks the display
 * source for the active display on each poll and hands it to WorkerLauncher::ensure. Between polls
 * it calls reap, so a worker that died is started again at once. ensure restarts the worker
 * whenever the display differs from display_. start forks and execs the command with a minimal
 * environment, and stop escalates from SIGTERM to SIGKILL. pid_ is the shared state, and a value
 * of zero or below means no worker; service_main ends the loop through a flag set by SIGTERM or
 * SIGINT.
 */
#include "service/helper_service.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qvr/base/log.h"
#include "qvr/desktop/desktopbridge.h"
#include "qvr/platform/process.h"

namespace qvr::service {
namespace {

const Logger logger("qvr.service");

using Clock = std::chrono::steady_clock;

// Set only by the signal handler and read by the loop's should_stop callback, so the handler does
// nothing but one atomic store.
std::atomic<bool> g_stop{false};
void on_stop_signal(int) { g_stop = true; }

}  // namespace

WorkerLauncher::WorkerLauncher(std::vector<std::string> command) : command_(std::move(command)) {}

WorkerLauncher::~WorkerLauncher() { stop(); }

bool WorkerLauncher::reap() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  // waitpid returns 0 while the child still runs, and EINTR leaves its state unknown; both report
  // nothing so a later call looks again. Any other result counts as the worker gone.
  if (done == 0 || (done < 0 && errno == EINTR)) return false;
  if (WIFSIGNALED(status)) {
    logger.warning("the desktop worker died (signal %d)", WTERMSIG(status));
  } else {
    logger.warning("the desktop worker exited (code %d)", WEXITSTATUS(status));
  }
  // With pid_ cleared, the next ensure() starts a new worker.
  pid_ = -1;
  return true;
}

void WorkerLauncher::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The child is polled every 20 ms for two seconds, about 100 checks. After that SIGKILL and a
  // blocking waitpid collect it, so no zombie stays behind.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void WorkerLauncher::start(const platform::ActiveDisplay& display) {
  // command_ is copied, so the greeter arguments are added per start and never pile up in the
  // stored command.
  std::vector<std::string> args = command_;
  if (display.greeter) args.insert(args.end(), {"--desktop", "greeter"});
  // Only what the worker needs to reach that display; nothing of ours.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "DISPLAY=" + display.display};
  if (!display.xauthority.empty()) env.push_back("XAUTHORITY=" + display.xauthority);
  // These pointers point into args and env, which stay alive until after execve in the child, so
  // they stay valid.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The worker gets a signal mask and handlers of its own.
    sigset_t none;
    sigemptyset(&none);
    // execve keeps the blocked-signal mask, so it is emptied here; caught handlers revert to
    // default across execve on their own.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the parent's atexit handlers and stdio buffers,
    // and reap later logs this as exit code 127.
    _exit(127);
  }
  // On a failed fork pid_ is left at or below zero, so the next ensure() tries again.
  if (pid < 0) {
    logger.error("could not start the desktop worker in session %s", display.session.c_str());
    return;
  }
  pid_ = pid;
  logger.info("desktop worker started in session %s (display %s)", display.session.c_str(),
              display.display.c_str());
}

void WorkerLauncher::ensure(const std::optional<platform::ActiveDisplay>& active) {
  // Reaping first makes a worker that died since the last call count as absent, so it is started
  // again below.
  reap();
  if (!active) {
    if (pid_ > 0) logger.info("no graphical session in front; desktop worker ended");
    stop();
    display_.reset();
    return;
  }
  // True on the first call, when display_ is empty, and whenever the active display compares
  // unequal. In that case the old worker is ended before one starts on the new display.
  if (display_ != active) {
    stop();
    display_ = active;
  }
  if (pid_ <= 0) start(*active);
}

void run_forever(platform::ActiveDisplaySource& source, WorkerLauncher& launcher,
                 const std::function<bool()>& should_stop, double poll_seconds) {
  while (!should_stop()) {
    launcher.ensure(source.active());
    const auto next = Clock::now() + std::chrono::duration<double>(poll_seconds);
    // With the defaults, POLL_SECONDS 1.0 and EXIT_WATCH_SECONDS 0.1, this gives about ten reap
    // checks per poll. A found exit breaks out, so ensure() runs right away.
    while (Clock::now() < next && !should_stop()) {
      if (launcher.reap()) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_WATCH_SECONDS));
    }
  }
  // The worker does not outlive the loop.
  launcher.stop();
}

std::vector<std::string> worker_command(const std::string& socket) {
  // An empty socket falls back to DESKTOP_SOCKET.
  return {platform::own_executable(), "--worker", "--socket",
          socket.empty() ? std::string(DESKTOP_SOCKET) : socket};
}

int service_main() {
  // Zero-initialised, so the handler has an empty sa_mask and no flags.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  auto source = platform::open_seat_display_source();
  // Without a display source the service cannot choose a display, so it exits with 1.
  if (!source) {
    logger.error("no login manager on the system bus: the helper cannot find the display in front");
    return 1;
  }
  logger.info("helper service started");
  WorkerLauncher launcher(worker_command());
  run_forever(*source, launcher, [] { return g_stop.load(); });
  logger.info("helper service stopped");
  return 0;
}

}  // namespace qvr::service
