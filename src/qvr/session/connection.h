// Turns the rendezvous server's introductions into sessions: keeps this
// machine's ID registered (and wins it back after the server handed out a
// temporary one), decides on incoming calls, places outgoing ones, and for
// each call finds a path (direct first, then the relay), builds the Link and
// the host or viewer session on it.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/session/deviceid.h"

namespace qvr {

class Link;
class PeerSession;
class Settings;
class SignalingClient;

inline constexpr double DIRECT_HANDSHAKE_TIMEOUT = 5.0;
inline constexpr double RECLAIM_INTERVAL = 20.0;
inline constexpr double RECLAIM_GIVE_UP = 600.0;
inline constexpr size_t MIN_UNATTENDED_PASSWORD = 14;

// Waits of a call; tests shorten them.
struct CallTimings {
  double server_answer = 10.0;
  double callee_answer = 120.0;
  double relay_info = 12.0;
  double punch = 6.0;
  double direct_handshake = DIRECT_HANDSHAKE_TIMEOUT;
  double relay_handshake = 12.0;
  double reclaim_interval = RECLAIM_INTERVAL;
  double reclaim_give_up = RECLAIM_GIVE_UP;
};

// Whether this machine may take calls without a person: an unattended
// password long enough and a real second factor.
bool unattended_ready(const Settings& settings);
// Whether a caller may skip the consent prompt when unattended access is
// ready: a device paired during an earlier authorized call, or an ID on the
// allowed list. An unpaired caller off the list is always asked about.
bool may_accept_unattended(const Settings& settings, const KnownDevices& known,
                           std::string_view caller_id);
// Why a call is put to the person, for the log.
std::string approval_reason(const Settings& settings, bool ready);

class ConnectionManager : public QObject {
  Q_OBJECT

 public:
  // The settings must outlive the manager.
  explicit ConnectionManager(Settings& settings, CallTimings timings = {},
                             QObject* parent = nullptr);
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Connects with the server settings as they are now: host, port, TLS
  // switches and the pin that applies to that host.
  void start();
  void stop();
  void accept_incoming(const QString& sid, bool view_only = false, bool unattended = false,
                       bool pre_authorized = false);
  void reject_incoming(const QString& sid,
                       const QString& reason = QStringLiteral("declined by the remote user"));
  void connect_to(const QString& device_id, const QString& password);

  QString device_id() const;
  SignalingClient& signaling() { return *signaling_; }
  int udp_port() const { return udp_port_.load(); }
  void set_udp_port(int port) { udp_port_.store(port); }
  KnownDevices& known_devices() { return known_devices_; }
  std::vector<PeerSession*> sessions() const;

 signals:
  void registered(const QString& device_id, bool reassigned);
  void id_state(const QString& state, const QString& message);
  void server_state(bool online, const QString& message);
  void incoming_request(const QString& sid, const QString& caller);
  // The caller gave up before anyone answered: the question is void.
  void incoming_withdrawn(const QString& sid);
  void incoming_refused(const QString& caller);
  void outgoing_state(const QString& phase, const QString& message);
  void session_started(qvr::PeerSession* session, const QString& role);
  void session_failed(const QString& role, const QString& reason);
  // Failed unattended attempts paused unattended access: for the caller
  // named, or for every caller when it is empty.
  void unattended_paused(const QString& caller, int minutes, int failures);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Json> messages;
  };
  struct CallFlags {
    bool view_only = false;
    bool unattended = false;
    bool pre_authorized = false;
  };
  enum class Role { initiator = 0, responder = 1 };

  void on_event(const Json& event);
  void on_registered(const Json& message);
  void on_incoming(const Json& message);
  void on_relay_info(const std::string& sid);
  void follow_to_relay(const std::string& sid);

  std::shared_ptr<Slot> slot(const std::string& key);
  void drop_slot(const std::string& key);
  void clear_slot(const std::string& key);
  std::optional<Json> wait_for(const std::string& key, std::initializer_list<const char*> types,
                               double timeout);

  void host_worker(Json incoming);
  void viewer_worker(std::string dialled, std::string normalized, std::string password);
  // The established Link of a call, or none with the reason recorded.
  std::shared_ptr<Link> set_up_path(const std::string& sid, const Json& remote_cands, Role role,
                                    const std::string& password, class Connector& connector,
                                    bool* direct = nullptr);
  std::shared_ptr<Link> set_up_relay(const std::string& sid, Role role,
                                     const std::string& password);
  // The host session of an accepted call on its Link, or the call's failure.
  void start_host(const std::string& sid, std::shared_ptr<Link> link, const std::string& caller,
                  CallFlags flags, bool direct);
  void adopt_session(std::unique_ptr<PeerSession> session, const std::string& sid,
                     const QString& role);
  void end_call(const std::string& sid);
  void set_error(const std::string& sid, std::string error);
  // A handshake that ended in "wrong password"; a guess only when this side
  // found the proof wrong.
  void set_wrong_password(const std::string& sid, const Link& link);
  bool take_guess(const std::string& sid);
  void count_failed_attempt(const std::string& caller);
  std::string take_error(const std::string& sid);

  void schedule_reclaim();
  void stop_reclaim();
  void reclaim_loop();

  void spawn(const char* name, std::function<void()> body);
  bool stopping() const { return stopping_.load(); }

  Settings& settings_;
  const CallTimings timings_;
  KnownDevices known_devices_;
  std::unique_ptr<SignalingClient> signaling_;
  std::atomic<int> udp_port_;

  mutable std::mutex id_mutex_;
  std::string device_id_;
  std::string owned_id_;

  // Reclaim state.
  std::mutex reclaim_mutex_;
  std::condition_variable reclaim_wake_;
  std::optional<double> held_since_;
  bool reclaim_outstanding_ = false;
  bool reclaim_pending_ = false;
  bool reclaim_cancel_ = false;
  std::optional<std::string> temporary_id_;
  std::thread reclaim_thread_;

  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;

  // Per-call tables.
  std::mutex calls_mutex_;
  std::map<std::string, Json> pending_;
  std::map<std::string, CallFlags> flags_;
  std::map<std::string, std::string> errors_;
  std::set<std::string> guesses_;
  // Host calls whose Link runs on the direct path, for a caller that moves
  // the call to the relay after all.
  std::map<std::string, PeerSession*> direct_hosts_;

  // A "connect" and its "calling" answer are not interleaved with another's.
  std::mutex connect_mutex_;

  mutable std::mutex sessions_mutex_;
  std::map<PeerSession*, std::string> sessions_;  // session -> sid

  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qvr
