// The helper service (`quelvar --service`, a systemd system unit running as
// root): keeps exactly one lock-screen worker on the display that has the
// seat, replacing it when another session comes to the front and starting it
// again when it dies. It stores no credentials and opens no network
// connection; the worker is the only thing it ever starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvr/platform/seat_session.h"

namespace qvr::service {

inline constexpr double POLL_SECONDS = 1.0;
// A dead worker is noticed this quickly between polls.
inline constexpr double EXIT_WATCH_SECONDS = 0.1;

class WorkerLauncher {
 public:
  // `command`: the worker's program (an absolute path) and its arguments.
  explicit WorkerLauncher(std::vector<std::string> command);
  ~WorkerLauncher();
  WorkerLauncher(const WorkerLauncher&) = delete;
  WorkerLauncher& operator=(const WorkerLauncher&) = delete;

  // Exactly one worker on `active`'s display; none when nothing is in front.
  void ensure(const std::optional<platform::ActiveDisplay>& active);
  // Ends the worker, if one runs.
  void stop();
  // The running worker's process, -1 for none.
  pid_t pid() const { return pid_; }
  // Collects a worker that has exited; true when it had.
  bool reap();

 private:
  void start(const platform::ActiveDisplay& display);

  std::vector<std::string> command_;
  std::atomic<pid_t> pid_{-1};
  std::optional<platform::ActiveDisplay> display_;
};

// Until should_stop() is true: ensure() once a POLL_SECONDS, and at once when
// the worker died. The worker ends with the loop.
void run_forever(platform::ActiveDisplaySource& source, WorkerLauncher& launcher,
                 const std::function<bool()>& should_stop, double poll_seconds = POLL_SECONDS);

// The worker command the service starts: this executable with --worker.
std::vector<std::string> worker_command(const std::string& socket = {});

// `quelvar --service`: runs until SIGTERM.
int service_main();

}  // namespace qvr::service
