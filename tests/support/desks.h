// Two connection managers in this process, a host desk that accepts every
// call and a viewer desk, registered with a real rendezvous server: whole
// calls over real sockets without starting more processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/session/connection.h"

namespace qvr::test {

class ServerProcess;

// The QCoreApplication the managers need, made once per process.
void ensure_core_application();
// Runs the event loop until the condition holds; false on time-out.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct CallResult {
  bool authorized = false;  // both sessions reached AUTH_AUTHORIZED
  std::string failure;      // the viewer's "failed" message otherwise
  std::string path;         // "direct" or "relay"
  double seconds = 0;       // from connect_to until both were authorized
};

class DeskPair {
 public:
  DeskPair(const ServerProcess& server, const std::filesystem::path& folder,
           CallTimings timings = {});
  ~DeskPair();

  CallResult call(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes both sides' sessions and waits until they are gone.
  bool hang_up(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The server's ID of the last call the host accepted.
  const std::string& last_sid() const;
  // Sessions that have ended, with their reasons, in order.
  const std::vector<std::string>& ended() const;
  ConnectionManager& host() { return *host_; }
  Settings& host_settings() { return *host_settings_; }
  ConnectionManager& viewer() { return *viewer_; }

 private:
  struct State;
  std::unique_ptr<Settings> host_settings_, viewer_settings_;
  std::unique_ptr<ConnectionManager> host_, viewer_;
  std::unique_ptr<State> state_;
};

}  // namespace qvr::test
