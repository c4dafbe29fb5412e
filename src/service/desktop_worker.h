// The lock-screen worker (`quelvar --worker`): started by the helper service
// on the display that has the seat, it offers pictures of that display and
// input into it over a local Unix socket, to root and to members of the
// "quelvar" group only. It opens no network connection and holds no
// credentials; everything it reads from the socket is checked like network
// input.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qvr::service {

inline constexpr const char* HELPER_GROUP = "quelvar";
inline constexpr int MAX_WORKER_CLIENTS = 8;

struct WorkerOptions {
  std::string socket;  // empty: the default socket
  // Anyone may connect: for trying the worker by hand, never for the service.
  bool open = false;
  // What the display in front is, as the service knows it ("greeter"); empty
  // to tell a locker from the ordinary desktop by looking.
  std::string desktop;
};

// Whether a peer with these credentials may use the worker: root, the
// worker's own user, or a member of `group` (primary or supplementary).
bool peer_allowed(uid_t uid, gid_t gid, const std::string& group);

class DesktopWorker {
 public:
  explicit DesktopWorker(WorkerOptions options);
  ~DesktopWorker();
  DesktopWorker(const DesktopWorker&) = delete;
  DesktopWorker& operator=(const DesktopWorker&) = delete;

  // Creates the socket (0660, group "quelvar" when it exists). Throws
  // std::runtime_error.
  void listen();
  // Serves until `stop` is set, each client on a thread of its own.
  void serve_forever(const std::atomic<bool>& stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `quelvar --worker [--socket PATH] [--open] [--desktop NAME] [-v]`.
int worker_main(const std::vector<std::string>& args);

}  // namespace qvr::service
