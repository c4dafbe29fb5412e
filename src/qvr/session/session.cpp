/*
 * Wraps one peer Link as a session. start attaches guarded callbacks, replays the link state
 * events it missed, launches a once-a-second statistics thread and only then turns on message
 * delivery. Until phase_ reaches the authorized phase, traffic in both directions is cut down to
 * identity and bye messages. check_identity verifies the peer's signed channel binding, classifies
 * its key against known devices, and grant_authorization then records any pending pairing. After
 * authorization, messages go to the file transfer manager, the clipboard signal or the whiteboard;
 * quiesce shuts the callback gate and stops statistics, and close runs once.
 */
#include "qvr/session/session.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"

namespace qvr {

namespace {

const Logger logger("qvr.session");

// The position of each name here is the integer held in phase_, and auth_phase indexes back into
// this array.
constexpr std::array<const char*, 4> PHASES = {AUTH_WAIT_IDENTITY, AUTH_WAIT_PEER, AUTH_WAIT_2FA,
                                               AUTH_AUTHORIZED};

// An unknown name maps to 0 (AUTH_WAIT_IDENTITY), so set_auth_phase or in_phase with an unlisted
// name falls back to the first phase rather than failing.
int phase_index(std::string_view phase) {
  for (std::size_t i = 0; i < PHASES.size(); ++i)
    if (phase == PHASES[i]) return static_cast<int>(i);
  return 0;
}

bool is_whiteboard_type(std::string_view type) {
  return type == "wb_state" || type == "wb_op" || type == "wb_undo" || type == "wb_clear" ||
         type == "wb_sync" || type == "wb_req_sync";
}

// A missing key and a non-string value both give an empty string, so callers cannot tell them from
// an empty value; check_identity treats all three as a failed identity.
std::string string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Non-object JSON gets an empty type, which matches no allow-list entry and no handler.
std::string message_type(const Json& message) {
  return message.is_object() ? string_field(message, "t") : std::string();
}

// While open, each entered callback raises active; shut closes the gate and waits for active to
// drop to zero.
bool PeerSession::CallbackGate::enter() {
  std::lock_guard lock(mutex);
  if (!open) return false;
  ++active;
  return true;
}

void PeerSession::CallbackGate::leave() {
  std::lock_guard lock(mutex);
  // Only the last callback to leave wakes a waiting shut.
  if (--active == 0) cv.notify_all();
}

void PeerSession::CallbackGate::shut() {
  std::unique_lock lock(mutex);
  open = false;
  // After this returns no guarded callback is running or can start. Calling it from inside a
  // guarded callback would wait on that callback's own count.
  cv.wait(lock, [&] { return active == 0; });
}

template <class Fn>
auto PeerSession::guarded(Fn fn) {
  // The gate is captured as a shared copy, so a wrapper still held by the Link after this session
  // is gone only finds the gate shut and returns.
  return [gate = gate_, fn = std::move(fn)](auto&&... args) {
    if (!gate->enter()) return;
    try {
      fn(std::forward<decltype(args)>(args)...);
    } catch (...) {
      // A hostile message must not take the Link's receive thread down.
      logger.exception(Level::error, std::current_exception(), "session callback failed");
    }
    // leave sits after the catch, so the count drops even when fn throws; otherwise shut would
    // wait forever.
    gate->leave();
  };
}

PeerSession::PeerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent,
                         KnownDevices* known_devices, QString peer_device_id,
                         FileTransferManager::IdParity parity)
    : QObject(parent),
      link_(std::move(link)),
      settings_(settings),
      known_devices_(known_devices),
      peer_device_id_(std::move(peer_device_id)) {
  // The file manager's events become Qt signals. Its outgoing traffic goes through send_json and
  // send_control, so it is held to the same pre-authorization filter.
  FileTransferCallbacks cb;
  cb.on_offer = [this](std::uint32_t tid, const std::string& name, std::int64_t size) {
    emit file_offer(static_cast<int>(tid), q(name), size);
  };
  cb.on_auto_accept = [this](std::uint32_t tid, const std::string& name, std::int64_t size,
                             const std::filesystem::path& folder) {
    emit file_auto_accepted(static_cast<int>(tid), q(name), size, q(folder.string()));
  };
  cb.on_progress = [this](std::uint32_t tid, std::int64_t done, std::int64_t total,
                          const std::string& direction) {
    emit file_progress(static_cast<int>(tid), done, total, q(direction));
  };
  // The finished transfer id arrives as 64-bit and is narrowed to int for the signal.
  cb.on_finished = [this](std::int64_t tid, bool ok, const std::string& message,
                          const std::string& direction, const std::filesystem::path& path) {
    emit file_finished(static_cast<int>(tid), ok, q(message), q(direction), q(path.string()));
  };
  files_ = std::make_unique<FileTransferManager>(
      [this](const Json& message) { return send_json(message); },
      [this](std::uint32_t tid, std::uint64_t offset, std::string_view data) {
        return send_control(pack_file_chunk(tid, offset, data));
      },
      parity, std::nullopt, std::move(cb));
  // File transfer stays off unless the allow_files setting is true.
  files_->set_enabled(settings_.get_bool("allow_files", false));
  // The probe holds only a weak pointer and reports a backlog of 0 once the Link is gone.
  std::weak_ptr<Link> weak = link_;
  files_->set_backlog_probe([weak] {
    auto link = weak.lock();
    return link ? static_cast<int>(link->backlog()) : 0;
  });
}

PeerSession::~PeerSession() {
  // The gate is shut first so no Link callback can touch this object while files_ and the link are
  // torn down.
  quiesce();
  files_->shutdown();
  // Without a close the peer would only learn of our end from its time-out.
  if (!link_->closed()) link_->close("closed");
}

void PeerSession::quiesce() {
  gate_->shut();
  stop_stats();
}

void PeerSession::start() {
  std::vector<StateEvent> missed;
  {
    std::lock_guard lock(close_mutex_);
    // A second start is a no-op, so callbacks and the stats thread are attached once.
    if (attached_) return;
    attached_ = true;
  }
  LinkCallbacks cb;
  cb.on_message = guarded([this](const std::string& raw) { on_message(raw); });
  // Media, camera and audio data are dropped silently until authorization; only control messages
  // have an unauthenticated path.
  cb.on_media = guarded([this](std::uint32_t id, const std::string& data) {
    if (is_authorized()) on_media(id, data);
  });
  cb.on_camera = guarded([this](std::uint32_t id, const std::string& data) {
    if (is_authorized()) on_camera(id, data);
  });
  cb.on_audio = guarded([this](std::uint32_t id, const std::string& data) {
    if (is_authorized()) on_audio(id, data);
  });
  cb.on_state = guarded(
      [this](const std::string& state, const std::string& detail) { on_state(state, detail); });
  missed = link_->attach_callbacks(std::move(cb), false);

  stats_thread_ = start_thread("qvr-stats", [this] { stats_loop(); });

  // Only the "connected" replay waits for us; a later transition (a close
  // that raced the attachment) is reported too, after it, in its order.
  for (const auto& event : missed) on_state(event.state, event.detail);

  // Message delivery is switched on only after the missed state events have run here, so
  // on_connected has already run when the first message is handled.
  link_->activate_message_callback();
}

// Any state other than connected or auth_failed is treated as the link ending.
void PeerSession::on_state(const std::string& state, const std::string& detail) {
  if (state == "connected") {
    {
      std::lock_guard lock(fields_mutex_);
      path_ = q(detail);
    }
    emit connected(q(detail));
    on_connected();
  } else if (state == "auth_failed") {
    emit auth_failed(q(detail));
  } else {
    on_link_closed(detail);
    emit disconnected(q(detail));
  }
}

void PeerSession::close(const QString& reason) {
  {
    std::lock_guard lock(close_mutex_);
    // The flag makes close one-shot; a second call, including one from enforce_identity, returns
    // at once.
    if (closed_) return;
    closed_ = true;
  }
  files_->shutdown();
  try {
    // bye is on the pre-authorization allow list, so it goes out even before the peer is
    // authorized. A send failure is only logged, and the link is still closed.
    send_json(Json{{"t", "bye"}, {"reason", reason.toStdString()}});
  } catch (...) {
    logger.exception(Level::debug, std::current_exception(), "sending bye failed");
  }
  link_->close(reason.toStdString());
}

bool PeerSession::is_closed() const {
  std::lock_guard lock(close_mutex_);
  return closed_;
}

// Before authorization the payload is decoded again and passes only as a JSON identity or bye. For
// example, a file chunk packed before authorization has a kind other than MSG_JSON and returns
// false without reaching the link.
bool PeerSession::send_control(std::string payload) {
  if (!is_authorized()) {
    auto message = unpack_message(payload);
    const bool pass = message && message->kind == MSG_JSON && message->json.is_object() &&
                      pre_auth_outbound_allowed(message_type(message->json));
    if (!pass) {
      logger.warning("dropping outbound application data before authorization");
      return false;
    }
  }
  return link_->send_message(std::move(payload));
}

bool PeerSession::send_json(const Json& fields) { return send_control(pack_json(fields)); }

bool PeerSession::clipboard_allowed() const { return settings_.get_bool("allow_clipboard", false); }

// Both authorization and the allow_clipboard setting are needed; otherwise nothing is sent and the
// caller gets no signal.
void PeerSession::send_clipboard(int kind, std::string_view data) {
  if (!is_authorized() || !clipboard_allowed()) return;
  send_control(pack_clip(static_cast<std::uint8_t>(kind), data));
}

void PeerSession::send_identity() {
  const std::string binding = link_->channel_binding();
  // With no channel binding there is nothing to sign, so no identity is sent.
  if (binding.empty()) return;
  send_json(Json{{"t", "identity"},
                 {"pubkey", base64_encode(deviceid::public_bytes())},
                 {"sig", base64_encode(deviceid::sign(binding))}});
}

void PeerSession::on_message(const std::string& raw) {
  auto message = unpack_message(raw);
  // Before authorization, anything other than an identity or bye message is dropped, whatever its
  // kind.
  if (!is_authorized()) {
    if (message && message->kind == MSG_JSON && message->json.is_object() &&
        pre_auth_inbound_allowed(message_type(message->json))) {
      handle_json(message->json);
      return;
    }
    logger.warning("dropping inbound application data before authorization");
    return;
  }
  if (!message) return;
  switch (message->kind) {
    case MSG_JSON:
      if (!message->json.is_object()) return;
      // JSON is first offered to the file manager; only messages it declines reach handle_json.
      if (!files_->handle_json(message->json)) handle_json(message->json);
      return;
    case MSG_FILE_CHUNK:
      if (auto chunk = unpack_file_chunk(message->data))
        files_->handle_chunk(chunk->transfer_id, chunk->offset, chunk->data);
      return;
    case MSG_CLIP_DATA:
      if (auto clip = unpack_clip(message->data)) {
        // Incoming clipboard data is dropped when the allow_clipboard setting is off.
        if (clipboard_allowed())
          emit clipboard_in(clip->kind, QByteArray::fromStdString(clip->data));
      }
      return;
    default:
      return;
  }
}

void PeerSession::handle_json(const Json& message) {
  const std::string type = message_type(message);
  if (type == "identity") {
    check_identity(message);
  } else if (type == "bye") {
    std::string reason = string_field(message, "reason");
    // An empty or missing reason becomes REASON_PEER_ENDED.
    link_->close(reason.empty() ? REASON_PEER_ENDED : reason);
  } else if (is_whiteboard_type(type)) {
    relay_whiteboard(message);
  }
}

bool PeerSession::pre_auth_inbound_allowed(std::string_view type) const {
  return type == "identity" || type == "bye";
}

bool PeerSession::pre_auth_outbound_allowed(std::string_view type) const {
  return type == "identity" || type == "bye";
}

// The identity state is ignored here; reaching this call is what admits the peer.
void PeerSession::on_identity_verified(const std::string& /*state*/) { grant_authorization(); }

bool PeerSession::grant_authorization() {
  {
    std::lock_guard lock(close_mutex_);
    // A session that is already closing is never authorized.
    if (closed_) return false;
  }
  int expected = phase_.load();
  do {
    // compare_exchange_weak reloads expected on failure, so a thread that loses a race to another
    // authorizer sees kAuthorized and returns false. Only one caller records the pairing and emits
    // authorized.
    if (expected == kAuthorized) return false;
  } while (!phase_.compare_exchange_weak(expected, kAuthorized));
  std::optional<std::pair<std::string, std::string>> pairing;
  {
    std::lock_guard lock(fields_mutex_);
    // The swap empties pending_pairing_, so a pairing is applied at most once.
    pairing.swap(pending_pairing_);
  }
  if (pairing) {
    if (pairs_on_authorization())
      known_devices_->pair(pairing->first, pairing->second);
    else
      known_devices_->remember(pairing->first, pairing->second);
  }
  emit authorized();
  return true;
}

void PeerSession::set_auth_phase(std::string_view phase) { phase_ = phase_index(phase); }

bool PeerSession::in_phase(std::string_view phase) const {
  return phase_.load() == phase_index(phase);
}

// This depends on phase_ holding an index into PHASES, as phase_index and set_auth_phase produce.
QString PeerSession::auth_phase() const { return PHASES[static_cast<std::size_t>(phase_.load())]; }

QString PeerSession::identity_state() const {
  std::lock_guard lock(fields_mutex_);
  return q(identity_state_);
}

void PeerSession::set_identity_state(const std::string& state) {
  std::lock_guard lock(fields_mutex_);
  identity_state_ = state;
}

QString PeerSession::peer_fingerprint() const {
  std::lock_guard lock(fields_mutex_);
  return peer_fingerprint_;
}

QVariantMap PeerSession::peer_info() const {
  std::lock_guard lock(fields_mutex_);
  return peer_info_;
}

void PeerSession::set_peer_info(QVariantMap info) {
  std::lock_guard lock(fields_mutex_);
  peer_info_ = std::move(info);
}

QString PeerSession::path() const {
  std::lock_guard lock(fields_mutex_);
  return path_;
}

void PeerSession::check_identity(const Json& message) {
  std::string key, sig;
  auto decoded_key = base64_decode(string_field(message, "pubkey"));
  auto decoded_sig = base64_decode(string_field(message, "sig"));
  // Both fields must decode; if either fails, key and sig stay empty and the identity is invalid.
  if (decoded_key && decoded_sig) {
    key = std::move(*decoded_key);
    sig = std::move(*decoded_sig);
  }
  const std::string binding = link_->channel_binding();
  if (key.empty() || sig.empty() || binding.empty() || !deviceid::verify(key, sig, binding)) {
    logger.warning("the peer's device identity did not verify");
    set_identity_state("invalid");
    emit peer_identity("invalid", {}, {});
    enforce_identity("invalid");
    return;
  }

  const std::string fingerprint = deviceid::fingerprint(key);
  {
    std::lock_guard lock(fields_mutex_);
    peer_fingerprint_ = q(fingerprint);
  }
  const std::string device_id = peer_device_id_.toStdString();
  const bool enforce = settings_.get_bool("enforce_device_identity", true);

  // The state stays first_seen when known_devices_ is null or holds no entry for the device. A
  // stored fingerprint gives trusted if it matches and changed if it differs.
  std::string state = "first_seen";
  std::string previous;
  if (device_id.empty() && known_devices_) {
    logger.warning(
        "the server did not say which device is calling - the stored device key cannot be "
        "checked");
    set_identity_state("unidentified");
    emit peer_identity("unidentified", q(fingerprint), {});
    // With enforcement off the session carries on without a device id, and no pairing can be
    // stored because device_id is empty.
    if (enforce) {
      close(REASON_UNATTRIBUTED);
      return;
    }
  } else if (known_devices_) {
    if (auto stored = known_devices_->get(device_id)) {
      previous = *stored;
      if (*stored == fingerprint) {
        state = "trusted";
      } else {
        state = "changed";
        logger.warning("device %s presented a DIFFERENT key than before", device_id.c_str());
      }
    }
  }

  set_identity_state(state);
  emit peer_identity(q(state), q(fingerprint), q(previous));
  if (state == "changed") {
    enforce_identity(state);
    // With enforcement off a changed key is still admitted, but store stays false, so the stored
    // fingerprint is not replaced.
    if (enforce) return;
  }
  if (state == "first_seen") {
    // A refused first-seen key closes the session with REASON_NEEDS_PAIRING instead of
    // authorizing.
    if (!accept_first_seen_identity()) {
      logger.warning("refusing a first-seen device for unattended access");
      close(REASON_NEEDS_PAIRING);
      return;
    }
  }
  // A key first learned while calling that machine becomes a pairing once
  // it is admitted here as a visitor.
  const bool store = state == "first_seen" ||
                     (state == "trusted" && pairs_on_authorization() &&
                      !known_devices_->is_paired(device_id));
  // Nothing is queued without a device id or a known-devices store. The pairing is written only if
  // authorization is later granted.
  if (store && !device_id.empty() && known_devices_) {
    std::lock_guard lock(fields_mutex_);
    pending_pairing_.emplace(device_id, fingerprint);
  }
  on_identity_verified(state);
}

void PeerSession::enforce_identity(const std::string& state) {
  if (!settings_.get_bool("enforce_device_identity", true)) {
    logger.warning("device identity is %s but enforcement is turned off", state.c_str());
    return;
  }
  // Only changed gets REASON_KEY_CHANGED; invalid, the other caller's state, gets
  // REASON_NOT_PROVEN.
  const char* reason = state == "changed" ? REASON_KEY_CHANGED : REASON_NOT_PROVEN;
  logger.warning("closing the session: %s", reason);
  close(reason);
}

void PeerSession::relay_whiteboard(const Json& message) {
  if (message_type(message) == "wb_req_sync") {
    // A 20-byte request asks for up to megabytes: answered only while the
    // board is open, and never again while the last answer is on its way.
    if (!whiteboard_.is_open() || (sync_answer_ && link_->is_pending(*sync_answer_))) return;
    WhiteboardUpdate update = whiteboard_.apply_peer_message(message);
    // The reply is queued directly rather than sent through send_json, so authorization is checked
    // here, and the returned handle lets the next request see whether it is still pending.
    if (update.reply && is_authorized()) sync_answer_ = link_->queue_message(pack_json(*update.reply));
    return;
  }
  WhiteboardUpdate update = whiteboard_.apply_peer_message(message);
  // Replies to other whiteboard messages go through send_json and its authorization filter.
  if (update.reply) send_json(*update.reply);
  if (update.open_changed) emit whiteboard_state(whiteboard_.is_open());
  if (update.changed) emit whiteboard_changed();
}

void PeerSession::wb_set_open(bool open) {
  whiteboard_.set_open(open);
  send_json(Json{{"t", "wb_state"}, {"open", open}});
  // Opening the board also asks the peer for its current contents.
  if (open) send_json(Json{{"t", "wb_req_sync"}});
}

std::optional<Json> PeerSession::wb_add_op(const Json& op) {
  auto stored = whiteboard_.add(op, "local");
  // When the board rejects the op, nothing is sent or signalled.
  if (!stored) return std::nullopt;
  send_json(Json{{"t", "wb_op"}, {"op", op}});
  emit whiteboard_changed();
  return stored;
}

void PeerSession::wb_undo() {
  // Undo and clear send and signal only when the board reports a change.
  if (!whiteboard_.undo("local")) return;
  send_json(Json{{"t", "wb_undo"}});
  emit whiteboard_changed();
}

void PeerSession::wb_clear() {
  if (!whiteboard_.clear()) return;
  send_json(Json{{"t", "wb_clear"}});
  emit whiteboard_changed();
}

void PeerSession::stats_loop() {
  using clock = std::chrono::steady_clock;
  std::uint64_t last_sent = 0, last_recv = 0;
  auto last_time = clock::now();
  for (;;) {
    {
      std::unique_lock lock(stats_mutex_);
      // The predicate makes a stop set before the wait is still seen, and the one-second timeout
      // sets the sampling period.
      if (stats_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stats_stop_; })) return;
    }
    if (link_->closed()) return;
    try {
      const auto now = clock::now();
      // Elapsed time is clamped to a microsecond so the division never divides by zero.
      const double elapsed =
          std::max(std::chrono::duration<double>(now - last_time).count(), 1e-6);
      const std::uint64_t sent = link_->bytes_sent(), recv = link_->bytes_recv();
      QVariantMap map;
      // Rates are bytes per second since the previous sample: 250000 more bytes over 0.5 s gives
      // 500000. The first sample measures from zero totals, so it includes all bytes the link had
      // already counted.
      map["up_bps"] = static_cast<double>(sent - last_sent) / elapsed;
      map["down_bps"] = static_cast<double>(recv - last_recv) / elapsed;
      map["rtt_ms"] = link_->rtt() * 1000.0;
      map["path"] = path();
      map["fps"] = measured_fps();
      // These are updated only after a successful sample, so after a thrown sample the next rate
      // averages over both intervals.
      last_time = now;
      last_sent = sent;
      last_recv = recv;
      emit stats(map);
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "statistics sample failed");
    }
  }
}

void PeerSession::stop_stats() {
  {
    std::lock_guard lock(stats_mutex_);
    // The flag is set under the mutex so the waiting predicate cannot miss it between its check
    // and its sleep.
    stats_stop_ = true;
  }
  stats_cv_.notify_all();
  // Joining means no statistics signal is emitted after stop_stats returns.
  join_thread(stats_thread_);
}

// ---------------------------------------------------------------------------

}  // namespace qvr
