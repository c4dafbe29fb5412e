// What each machine does with an established Link: the authorization phases
// and the gates that hold application traffic back until the peer is
// admitted, the device-identity exchange, routing of incoming messages, the
// whiteboard relay, the file-transfer manager and the statistics loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "qvr/base/json.h"
#include "qvr/data/filetransfer.h"
#include "qvr/data/whiteboard.h"

namespace qvr {

class Link;
class Settings;
class KnownDevices;

inline constexpr const char* AUTH_WAIT_IDENTITY = "wait_identity";
inline constexpr const char* AUTH_WAIT_PEER = "wait_peer_authorization";
inline constexpr const char* AUTH_WAIT_2FA = "wait_2fa";
inline constexpr const char* AUTH_AUTHORIZED = "authorized";

inline constexpr const char* REASON_PEER_ENDED = "the peer ended the session";
inline constexpr const char* REASON_KEY_CHANGED = "the remote machine's identity key has changed";
inline constexpr const char* REASON_NOT_PROVEN = "the remote machine did not prove its identity";
inline constexpr const char* REASON_UNATTRIBUTED =
    "this connection could not be attributed to a device id";
inline constexpr const char* REASON_NEEDS_PAIRING =
    "unattended access requires local device pairing first";

// The `t` member when it is a string, else empty (unknown to everyone).
std::string message_type(const Json& message);

class PeerSession : public QObject {
  Q_OBJECT

 public:
  // The settings and the known-devices store (none allowed) must outlive
  // the session; the Link is shared so its owner may keep it past us.
  PeerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent = nullptr,
              KnownDevices* known_devices = nullptr, QString peer_device_id = {},
              FileTransferManager::IdParity parity = FileTransferManager::IdParity::even);
  ~PeerSession() override;
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  virtual void start();
  virtual void close(const QString& reason = QStringLiteral("closed"));

  bool send_control(std::string payload);
  bool send_json(const Json& fields);
  void send_clipboard(int kind, std::string_view data);
  void send_identity();

  // Admitted JSON objects only; subclasses handle their own types first.
  virtual void handle_json(const Json& message);

  void wb_set_open(bool open);
  std::optional<Json> wb_add_op(const Json& op);
  void wb_undo();
  void wb_clear();

  const std::shared_ptr<Link>& link() const { return link_; }
  Settings& settings() const { return settings_; }
  KnownDevices* known_devices() const { return known_devices_; }
  const QString& peer_device_id() const { return peer_device_id_; }
  QString identity_state() const;
  QString auth_phase() const;
  QString peer_fingerprint() const;
  QVariantMap peer_info() const;
  QString path() const;
  Whiteboard& whiteboard() { return whiteboard_; }
  FileTransferManager& files() { return *files_; }
  bool is_closed() const;

 signals:
  void connected(const QString& path);
  void disconnected(const QString& reason);
  void auth_failed(const QString& reason);
  void authorized();
  void peer_identity(const QString& state, const QString& digest, const QString& previous);
  void file_offer(int transfer_id, const QString& name, qint64 size);
  void file_auto_accepted(int transfer_id, const QString& name, qint64 size,
                          const QString& folder);
  void file_taken(const QString& name, const QString& folder);
  void file_progress(int transfer_id, qint64 done, qint64 total, const QString& direction);
  void file_finished(int transfer_id, bool ok, const QString& message, const QString& direction,
                     const QString& path);
  void clipboard_in(int kind, const QByteArray& data);
  void stats(const QVariantMap& stats);
  void whiteboard_changed();
  void whiteboard_state(bool open);

 protected:
  virtual void on_connected() {}
  // The Link closed, whoever closed it; runs before `disconnected` is emitted.
  virtual void on_link_closed(const std::string& /*reason*/) {}
  virtual void on_identity_verified(const std::string& state);
  virtual bool accept_first_seen_identity() { return true; }
  // Whether a key this session stores on authorization pairs its device (a
  // host admitting its visitor) or only records it for the changed-key check.
  virtual bool pairs_on_authorization() const { return false; }
  // Whether clipboard data may cross in either direction.
  virtual bool clipboard_allowed() const;
  virtual bool pre_auth_inbound_allowed(std::string_view type) const;
  virtual bool pre_auth_outbound_allowed(std::string_view type) const;
  virtual void on_media(std::uint32_t /*frame_id*/, const std::string& /*payload*/) {}
  virtual void on_camera(std::uint32_t /*frame_id*/, const std::string& /*payload*/) {}
  virtual void on_audio(std::uint32_t /*frame_id*/, const std::string& /*payload*/) {}
  // True only on the call that made the transition, so extensions send
  // their first authorized messages exactly once.
  virtual bool grant_authorization();
  // Frames sent by a streaming host or decoded by a viewer.
  virtual double measured_fps() const { return 0.0; }

  // One of the AUTH_ constants.
  void set_auth_phase(std::string_view phase);
  bool in_phase(std::string_view phase) const;
  bool is_authorized() const { return phase_.load() == kAuthorized; }
  void set_peer_info(QVariantMap info);
  // Every subclass calls this first in its destructor: afterwards no Link
  // callback and no statistics tick reaches an override of an object that
  // is already half gone. Must not run on a Link thread.
  void quiesce();
  void enforce_identity(const std::string& state);
  void check_identity(const Json& message);

 private:
  void on_message(const std::string& raw);
  void on_state(const std::string& state, const std::string& detail);
  void relay_whiteboard(const Json& message);
  void stats_loop();
  void set_identity_state(const std::string& state);
  void stop_stats();

  // Keeps Link callbacks from reaching a session that is being destroyed.
  struct CallbackGate {
    std::mutex mutex;
    std::condition_variable cv;
    int active = 0;
    bool open = true;
    bool enter();
    void leave();
    void shut();
  };
  template <class Fn>
  auto guarded(Fn fn);

  std::shared_ptr<Link> link_;
  // The Link's number of the last whiteboard sync sent on request.
  std::optional<std::uint32_t> sync_answer_;
  Settings& settings_;
  KnownDevices* const known_devices_;
  const QString peer_device_id_;

  // Index into the phase constants; an integer so the gates read it
  // without a lock.
  static constexpr int kAuthorized = 3;
  std::atomic<int> phase_{0};
  mutable std::mutex fields_mutex_;
  std::string identity_state_ = "missing";
  QString peer_fingerprint_;
  QVariantMap peer_info_;
  QString path_;
  // The peer's key (device ID, fingerprint), stored only once the session is
  // authorized: a caller that never gets in (a wrong one-time code) is not
  // paired.
  std::optional<std::pair<std::string, std::string>> pending_pairing_;

  Whiteboard whiteboard_;
  std::unique_ptr<FileTransferManager> files_;

  mutable std::mutex close_mutex_;
  bool closed_ = false;
  bool attached_ = false;

  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();

  std::mutex stats_mutex_;
  std::condition_variable stats_cv_;
  bool stats_stop_ = false;
  std::thread stats_thread_;
};

}  // namespace qvr
