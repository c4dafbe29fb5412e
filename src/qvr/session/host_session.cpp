// The host's control side: admitting the viewer (at once, or after a
// one-time code for unattended access), the capabilities it announces, the
// dispatch of the viewer's requests, remote input, the local user's consent
// to camera and microphone, and the order in which a host session closes.
#include "qvr/session/host_session.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/data/fileshare.h"
#include "qvr/media/audio.h"
#include "qvr/media/camera.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "qvr/media/recorder.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"
#include "qvr/session/twofactor.h"

namespace qvr {
namespace {

const Logger logger("qvr.host");

// A missing or non-string value gives the fallback instead of throwing, so a malformed field reads
// as absent.
std::string string_field(const Json& message, const char* key, std::string fallback = {}) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_field(const Json& message, const char* key, bool fallback) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A position fraction: none when missing or null; a non-number is malformed.
std::optional<double> read_fraction(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  // BadNumber is caught in handle_json, which then drops the whole message.
  if (!it->is_number()) throw BadNumber(std::string("the field '") + key + "' is not a number");
  return it->get<double>();
}

constexpr const char* CAMERA = "camera";
constexpr const char* MICROPHONE = "microphone";

// Name and description of each device, as sent for list_cameras and list_mics.
Json devices_json(const std::vector<MediaDevice>& devices) {
  Json out = Json::array();
  for (const MediaDevice& d : devices) out.push_back({{"name", d.name}, {"description", d.description}});
  return out;
}

}  // namespace

// Reads the input, monitor, fps and quality settings once. fps is clamped to 1..60 and quality to
// 15..95, so a stored 120 fps starts at 60 and a quality of 5 at 15.
HostSession::HostSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent,
                         KnownDevices* known_devices, QString peer_device_id, bool unattended,
                         bool pre_authorized)
    : PeerSession(std::move(link), settings, parent, known_devices, std::move(peer_device_id),
                  FileTransferManager::IdParity::even),
      unattended_(unattended),
      pre_authorized_(pre_authorized) {
  injector_.set_enabled(settings.get_bool("allow_input", true));
  monitor_index_ = static_cast<int>(settings.get_int("monitor", 0));
  fps_ = static_cast<int>(std::clamp<long long>(settings.get_int("fps", DEFAULT_FPS), 1, 60));
  quality_ = static_cast<int>(std::clamp<long long>(settings.get_int("quality", 70), 15, 95));
}

// shut_down stops the stream, the recording, the media and consent before the threads that
// outlived their stop timeouts are joined. This join waits without a limit.
HostSession::~HostSession() {
  quiesce();
  shut_down();
  for (std::thread& t : stale_threads_) join_thread(t);
  for (std::thread& t : media_stale_threads_) join_thread(t);
}

// Any of three signals counts: the flag set by shut_down, the base session being closed, or the
// link being down.
bool HostSession::closing() const { return closing_ || is_closed() || link()->closed(); }

void HostSession::on_connected() { send_identity(); }

// -- Admission --------------------------------------------------------------

bool HostSession::accept_first_seen_identity() { return !unattended_ || pre_authorized_; }

// An attended session is admitted as soon as the identity checks out. An unattended one needs a
// configured secret: it is remembered as the secret that was asked for, and the viewer is asked
// for a code. Without a secret the session closes.
void HostSession::on_identity_verified(const std::string& /*state*/) {
  if (!unattended_) {
    grant_authorization();
    return;
  }
  auto secret = configured_secret();
  if (!secret) {
    close(REASON_NOT_CONFIGURED);
    return;
  }
  {
    std::lock_guard lock(code_mutex_);
    asked_secret_ = std::move(*secret);
  }
  set_auth_phase(AUTH_WAIT_2FA);
  send_json(Json{{"t", "totp_required"}});
}

// Gives a secret only when unattended access is allowed, the code requirement is on and a secret
// is stored. With the requirement switched off this also gives nothing, so an unattended caller is
// closed rather than admitted without a code.
std::optional<std::string> HostSession::configured_secret() {
  std::string secret = settings().get_string("totp_secret");
  if (!settings().get_bool("require_totp_unattended", true) || secret.empty() ||
      !settings().get_bool("allow_unattended", false))
    return std::nullopt;
  return secret;
}

bool HostSession::clipboard_allowed() const {
  return !watch_only() && PeerSession::clipboard_allowed();
}

bool HostSession::pre_auth_inbound_allowed(std::string_view type) const {
  if (PeerSession::pre_auth_inbound_allowed(type)) return true;
  // Before authorization, a totp_code is let through only while the session waits for the second
  // factor.
  return type == "totp_code" && in_phase(AUTH_WAIT_2FA);
}

bool HostSession::pre_auth_outbound_allowed(std::string_view type) const {
  return PeerSession::pre_auth_outbound_allowed(type) || type == "totp_required" ||
         type == "totp_result";
}

bool HostSession::grant_authorization() {
  // The authorized message and the capability list go out only once the base class accepted the
  // grant.
  if (!PeerSession::grant_authorization()) return false;
  send_json(Json{{"t", "authorized"}});
  announce_capabilities();
  return true;
}

std::string HostSession::guard_caller() const {
  // Callers without a device id all share the key "?" in the guard's per-caller counts.
  return peer_device_id().isEmpty() ? std::string("?") : peer_device_id().toStdString();
}

// Only an unattended session that is waiting for its code gets here: a code
// from anyone else is no guess at this machine's second factor and counts
// towards nothing.
void HostSession::check_code(const Json& message) {
  const std::string caller = guard_caller();
  // The owner may have replaced or removed the key, or switched unattended
  // access off, while this caller was reading its app: a code is good only
  // for the key that was in force when it was asked for, and only while
  // unattended access still is. Not the caller's guess, so not counted.
  const auto secret = configured_secret();
  std::string asked;
  {
    std::lock_guard lock(code_mutex_);
    asked = asked_secret_;
  }
  if (!secret || *secret != asked) {
    logger.warning("two-factor code from %s rejected: %s", caller.c_str(),
                   secret ? "the key was replaced while it waited" : REASON_NOT_CONFIGURED);
    send_json(Json{{"t", "totp_result"}, {"ok", false}, {"message", "rejected"}});
    close(secret ? REASON_KEY_REPLACED : REASON_NOT_CONFIGURED);
    return;
  }
  auto& guard = twofactor::UnattendedGuard::instance();
  // The guard comes from instance(), so its pauses per caller reach across sessions and not just
  // this one.
  if (guard.paused_for(caller) > 0) {
    // Paused while this call was open: its remaining tries go too.
    logger.warning("two-factor code refused: unattended access is paused");
    send_json(Json{{"t", "totp_result"}, {"ok", false}, {"message", "too many incorrect codes"}});
    close(REASON_TOO_MANY_CODES);
    return;
  }
  if (guard.accept_code(*secret, string_field(message, "code"))) {
    guard.record_success(caller);
    logger.info("unattended caller %s admitted after a correct two-factor code", caller.c_str());
    send_json(Json{{"t", "totp_result"}, {"ok", true}});
    grant_authorization();
    return;
  }
  // wrong_codes_ counts within this session, while the guard counts per caller across sessions.
  // The wrong code that brings wrong_codes_ to MAX_WRONG_CODES closes the session instead of
  // inviting another try.
  ++wrong_codes_;
  logger.warning("two-factor code rejected (attempt %d)", wrong_codes_);
  // record_failure may pause one or more callers, and each pause is announced to the local side.
  for (const twofactor::Pause& pause : guard.record_failure(caller))
    emit unattended_paused(QString::fromStdString(pause.caller), pause.minutes, pause.failures);
  if (wrong_codes_ >= MAX_WRONG_CODES) {
    send_json(Json{{"t", "totp_result"}, {"ok", false}, {"message", "too many incorrect codes"}});
    close(REASON_TOO_MANY_CODES);
    return;
  }
  send_json(Json{{"t", "totp_result"}, {"ok", false}, {"message", "that code is not correct"}});
}

// -- Capabilities and requests ------------------------------------------------

void HostSession::announce_capabilities() {
  // Sent after authorization and again whenever input permission changes. Each can_ flag combines
  // what this machine can do with the current setting.
  if (link()->closed() || !is_authorized()) return;
  Json monitors = Json::array();
  for (const Monitor& m : list_monitors()) monitors.push_back(monitor_to_json(m));
  Settings& s = settings();
  send_json(Json{
      {"t", "hello"},
      {"role", "host"},
      {"monitors", std::move(monitors)},
      {"h264", h264_available()},
      {"can_input",
       injector_.available() && injector_.enabled() && s.get_bool("allow_input", true)},
      {"can_resolution", resolution_allowed(display_index())},
      {"can_clipboard", clipboard_allowed()},
      {"can_files", s.get_bool("allow_files", false)},
      {"can_camera", media_available(CAMERA) && s.get_bool("allow_camera", false)},
      {"can_audio", media_available(MICROPHONE) && s.get_bool("allow_audio", false)},
      {"can_whiteboard", true},
  });
}

// A BadNumber from any handler drops only that message. totp_code is matched before the
// authorization check because it arrives before authorization. Anything else from a peer that is
// not yet authorized goes to the base class.
void HostSession::handle_json(const Json& message) {
  const std::string type = message_type(message);
  try {
    if (type == "totp_code") {
      // A totp_code on an attended session, or outside the wait phase, is ignored.
      if (unattended_ && in_phase(AUTH_WAIT_2FA)) check_code(message);
    } else if (!is_authorized()) {
      PeerSession::handle_json(message);
    } else if (type == "hello") {
      // Absent from viewers that predate mixed streams: they get one codec.
      auto mixed = message.find("mixed");
      viewer_takes_mixed_ = mixed != message.end() && mixed->is_boolean() && mixed->get<bool>();
    } else if (type == "start_stream") {
      start_stream(message);
    } else if (type == "stop_stream") {
      stop_stream();
    } else if (type == "set_quality") {
      apply_quality(message);
    } else if (type == "req_key") {
      want_keyframe();
    } else if (type == "mouse") {
      apply_mouse(message);
    } else if (type == "key") {
      apply_key(message);
    } else if (type == "list_modes") {
      send_modes();
    } else if (type == "set_res") {
      change_resolution(message);
    } else if (type == "list_cameras") {
      send_json(Json{{"t", "cameras"}, {"cameras", devices_json(list_cameras())}});
    } else if (type == "start_camera") {
      start_media(CAMERA, message);
    } else if (type == "stop_camera") {
      // The generation is bumped first, so a consent answer still pending for an earlier start
      // does nothing.
      ++camera_generation_;
      stop_media(true);
    } else if (type == "list_mics") {
      send_json(Json{{"t", "mics"}, {"mics", devices_json(list_microphones())}});
    } else if (type == "start_audio") {
      start_media(MICROPHONE, message);
    } else if (type == "stop_audio") {
      ++audio_generation_;
      stop_media(false);
    } else if (type == "fs_roots" || type == "fs_list" || type == "fs_pull" || type == "fs_push") {
      handle_shared_folders(type, message);
    } else {
      PeerSession::handle_json(message);
    }
  } catch (const BadNumber& e) {
    logger.warning("dropping a \"%s\" message: %s", type.c_str(), e.what());
  }
}

// Every request is refused while file sharing is off. Otherwise a SharePolicy built from the
// settings and the device key path decides. AccessDenied and system errors become fs_error
// replies, and a refused push also refuses the file offer that follows it.
void HostSession::handle_shared_folders(const std::string& type, const Json& message) {
  // The refused request and its path go back with the text, so that the
  // viewer knows which of its pending requests failed; older viewers read
  // only the text.
  const auto error = [&](const std::string& text) {
    send_json(Json{{"t", "fs_error"},
                   {"message", text},
                   {"request", type},
                   {"path", string_field(message, type == "fs_push" ? "dir" : "path")}});
  };
  // The offer that follows a refused push must not land anywhere else either.
  const auto refuse_push = [&](const std::string& text) {
    if (type != "fs_push") return;
    std::optional<std::int64_t> size;
    if (auto it = message.find("size"); it != message.end() && it->is_number_integer())
      size = it->get<std::int64_t>();
    auto name = message.find("name");
    files().refuse_next_offer(
        name != message.end() && name->is_string() ? std::optional(name->get<std::string>())
                                                    : std::nullopt,
        size, text);
  };
  if (!settings().get_bool("allow_files", false)) {
    refuse_push(FS_OFF);
    return error(FS_OFF);
  }
  const SharePolicy policy(settings(), {deviceid::device_key_path()});
  try {
    if (type == "fs_roots") {
      send_json(Json{{"t", "fs_listing"},
                     {"path", ""},
                     {"parent", nullptr},
                     {"entries", Json::array()},
                     {"roots", policy.roots()},
                     {"policy", describe_policy(settings())}});
    } else if (type == "fs_list") {
      Json roots = policy.roots();
      // The listing gets the byte limit minus the roots' encoded size, but the roots never take
      // more than half. If the limit were 100000 and the roots encoded to 70000 bytes, the listing
      // would still get 50000.
      const std::size_t room = MAX_LISTING_BYTES - std::min<std::size_t>(
                                                       MAX_LISTING_BYTES / 2,
                                                       to_wire_json(roots).size());
      Json listing = policy.listing(string_field(message, "path"), room);
      Json reply{{"t", "fs_listing"}};
      reply.update(listing);
      reply["roots"] = std::move(roots);
      send_json(reply);
    } else if (type == "fs_pull") {
      SharedFile file = policy.readable_file(string_field(message, "path"));
      const std::string name = file.path.filename().string();
      logger.info("sending %s at the viewer's request", to_wire_json(Json(name)).c_str());
      emit file_taken(QString::fromStdString(displayable(name)),
                      QString::fromStdString(displayable(file.path.parent_path().string())));
      files().send_file(std::move(file));
    } else if (type == "fs_push") {
      // The target directory is resolved by the policy now, before any bytes of the pushed file
      // arrive.
      auto folder = std::make_shared<SharedFolder>(policy.target_directory(string_field(message, "dir")));
      std::optional<std::int64_t> size;
      if (auto it = message.find("size"); it != message.end() && it->is_number_integer())
        size = it->get<std::int64_t>();
      const std::string name = string_field(message, "name");
      files().expect_into(std::move(folder), name.empty() ? std::nullopt : std::optional(name),
                          size);
    }
  } catch (const AccessDenied& e) {
    refuse_push(e.what());
    error(e.what());
  } catch (const std::system_error& e) {
    const std::string text = FS_CANNOT_READ + e.code().message();
    refuse_push(text);
    error(text);
  }
}

// Returns the recording's path, or nullopt when the session is closing, a recording runs,
// recording is unavailable or the recorder fails to open. The recorder is built outside the lock;
// a second start racing this one loses at the check under recorder_mutex_.
std::optional<QString> HostSession::start_recording(const QString& peer_id,
                                                    const std::optional<QString>& directory,
                                                    int fps) {
  if (closing() || recording() || !SessionRecorder::available()) return std::nullopt;
  const QString label = !peer_id.isEmpty()            ? peer_id
                        : !peer_device_id().isEmpty() ? peer_device_id()
                                                      : QStringLiteral("peer");
  std::optional<std::filesystem::path> folder;
  if (directory && !directory->isEmpty()) folder = std::filesystem::path(directory->toStdString());
  std::shared_ptr<SessionRecorder> recorder;
  try {
    recorder = std::make_shared<SessionRecorder>(label.toStdString(), folder, fps);
  } catch (const std::exception&) {
    logger.exception(Level::warning, std::current_exception(),
                     "could not start the session recording");
    return std::nullopt;
  }
  const QString path = QString::fromStdString(recorder->path().string());
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) return std::nullopt;
    recorder_ = std::move(recorder);
  }
  logger.info("recording this session to %s", path.toStdString().c_str());
  return path;
}

// Detaches the recorder under the lock and stops it outside, so a frame tapped meanwhile works on
// its own reference.
std::optional<QString> HostSession::stop_recording() {
  std::shared_ptr<SessionRecorder> recorder;
  {
    std::lock_guard lock(recorder_mutex_);
    recorder = std::move(recorder_);
  }
  if (!recorder) return std::nullopt;
  const auto saved = recorder->stop();
  if (!saved) return std::nullopt;
  return QString::fromStdString(saved->string());
}

bool HostSession::recording() const {
  std::lock_guard lock(recorder_mutex_);
  return recorder_ != nullptr;
}

// Copies the pointer under the lock and submits outside it, so stop_recording never waits for a
// submit.
void HostSession::tap_recording(const Picture& picture,
                                std::chrono::steady_clock::time_point captured) {
  std::shared_ptr<SessionRecorder> recorder;
  {
    std::lock_guard lock(recorder_mutex_);
    recorder = recorder_;
  }
  if (recorder) recorder->submit(picture, captured);
}

// -- Input --------------------------------------------------------------------

void HostSession::set_input_allowed(bool allowed) {
  // One step under the injector's lock: no event slips in between the
  // switch and the release of what the viewer held.
  injector_.set_enabled(allowed && !watch_only_.load());
  announce_capabilities();
}

// Switching watch-only off does not turn input back on by itself; that takes a call to
// set_input_allowed.
void HostSession::set_watch_only(bool watch_only) {
  watch_only_.store(watch_only);
  if (watch_only) set_input_allowed(false);
}

// Builds one event for the helper; if the helper does not take it, the same values go to the local
// injector. A missing x or y becomes null, and the wheel delta in the helper's event is clamped to
// plus or minus 1000000.
void HostSession::apply_mouse(const Json& message) {
  if (!settings().get_bool("allow_input", true)) return;
  const std::string action = string_field(message, "a", "move");
  const auto x = read_fraction(message, "x");
  const auto y = read_fraction(message, "y");
  const std::string button = string_field(message, "b", "left");
  const long long delta = read_int(message, "d").value_or(0);
  const bool horizontal = bool_field(message, "h", false);
  const Json event{{"kind", "mouse"}, {"action", action},  {"nx", x ? Json(*x) : Json()},
                   {"ny", y ? Json(*y) : Json()},         {"button", button},
                   {"delta", std::clamp<long long>(delta, -1'000'000, 1'000'000)},
                   {"horizontal", horizontal}};
  if (send_to_helper(event)) return;
  injector_.mouse(action, x, y, button, delta, horizontal);
}

void HostSession::apply_key(const Json& message) {
  if (!settings().get_bool("allow_input", true)) return;
  const long long vk = read_int(message, "vk").value_or(0);
  const long long sc = read_int(message, "sc").value_or(0);
  // Codes past what any keyboard has are refused by the injector itself.
  const auto code = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, -1, 1 << 20));
  };
  const bool down = bool_field(message, "down", true);
  const std::string text = string_field(message, "u");
  // The helper is tried only with vk in 0..255, a scan code up to 0xE1FF and text up to 64 bytes.
  // Anything else goes straight to the injector, with codes clamped to -1..1<<20, so a vk of
  // 5000000 becomes 1048576.
  if (vk >= 0 && vk <= 255 && sc >= 0 && sc <= 0xE1FF && text.size() <= 64 &&
      send_to_helper(Json{{"kind", "key"}, {"vk", vk}, {"scan", sc}, {"down", down}, {"char", text}}))
    return;
  injector_.key(code(vk), code(sc), down, text);
}

// -- Camera and microphone ------------------------------------------------------

std::optional<bool>& HostSession::consent_answer(const std::string& kind) {
  // The answer cached for this session; any kind other than camera maps to the audio answer.
  return kind == CAMERA ? camera_consent_ : audio_consent_;
}

// Runs `then` with the answer: at once when it is known, else from the
// consent thread once the local user answered. The receive thread never
// waits for a person.
void HostSession::ask_consent(const std::string& kind, std::function<void(bool)> then) {
  std::optional<bool> known;
  {
    std::lock_guard lock(consent_mutex_);
    if (consent_closed_) return;
    known = consent_answer(kind);
    if (!known && !consent_available_) {
      logger.info("refusing %s: nobody is here to consent yet", kind.c_str());
      // Only an unattended session stores this refusal. An attended one keeps no answer, so it can
      // still ask once someone is there to consent.
      if (unattended_) consent_answer(kind) = false;
      known = false;
    }
    if (!known) {
      consent_queue_.push_back({kind, std::move(then)});
      if (!consent_running_) {
        consent_running_ = true;
        // The previous consent thread has left its loop or is leaving it, so it is joined before
        // its handle is reused.
        join_thread(consent_thread_);
        consent_thread_ = start_thread("qvr-consent", [this] { consent_loop(); });
      }
      return;
    }
  }
  then(*known);
}

// Holds consent_mutex_ except while emitting signals and running callbacks. For each queued kind
// without a stored answer it asks once and waits up to consent_timeout_ seconds. It stores the
// reply, with a timeout counting as no, then runs every queued callback of that kind.
// consent_running_ is cleared under the lock, so ask_consent starts a new thread for the next
// question.
void HostSession::consent_loop() {
  std::unique_lock lock(consent_mutex_);
  while (!consent_queue_.empty() && !consent_closed_) {
    const std::string kind = consent_queue_.front().kind;
    std::optional<bool> answer = consent_answer(kind);
    if (!answer) {
      // One question at a time, tagged with what it is about and its id.
      const int id = ++consent_ids_;
      consent_open_ = kind;
      consent_open_id_ = id;
      consent_reply_.reset();
      // Unlocked around the emit so that a handler connected directly can call
      // answer_media_consent without blocking on this mutex.
      lock.unlock();
      emit media_consent_requested(QString::fromStdString(kind), id);
      lock.lock();
      const bool replied =
          consent_cv_.wait_for(lock, std::chrono::duration<double>(consent_timeout_.load()),
                               [&] { return consent_reply_.has_value() || consent_closed_; });
      consent_open_.clear();
      consent_open_id_ = 0;
      if (consent_closed_) break;
      if (!replied) {
        logger.info("no answer to the %s request within %ds - refusing", kind.c_str(),
                    static_cast<int>(consent_timeout_.load()));
        // The question left on screen would answer nothing: take it away.
        lock.unlock();
        emit media_consent_withdrawn(QString::fromStdString(kind), id);
        lock.lock();
      }
      // Without a reply this is reached only after a timeout, so value_or(false) turns silence
      // into a refusal.
      answer = consent_reply_.value_or(false);
      consent_answer(kind) = answer;
      logger.info("%s access was %s for this session", kind.c_str(),
                  *answer ? "granted" : "refused");
    }
    std::vector<std::function<void(bool)>> waiting;
    for (auto it = consent_queue_.begin(); it != consent_queue_.end();) {
      if (it->kind == kind) {
        waiting.push_back(std::move(it->then));
        it = consent_queue_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& then : waiting) then(*answer);
    lock.lock();
  }
  consent_queue_.clear();
  consent_running_ = false;
}

void HostSession::answer_media_consent(int id, bool granted) {
  std::lock_guard lock(consent_mutex_);
  // A reply to a question no longer open, or one carrying an old id, is dropped, so a late click
  // on a withdrawn question changes nothing.
  if (consent_open_.empty() || id != consent_open_id_) return;
  consent_reply_ = granted;
  consent_cv_.notify_all();
}

// -- Resolution ---------------------------------------------------------------------

int HostSession::monitor_index() const {
  std::lock_guard lock(stream_mutex_);
  return monitor_index_;
}

// Maps the configured index to an actual monitor's index through pick_monitor; with no monitors
// listed it gives 0.
int HostSession::display_index() {
  int index;
  {
    std::lock_guard lock(stream_mutex_);
    index = monitor_index_;
  }
  const std::vector<Monitor> monitors = list_monitors();
  return monitors.empty() ? 0 : pick_monitor(monitors, index).index;
}

bool HostSession::resolution_allowed(int index) {
  return settings().get_bool("allow_resolution", false) && resolution_unavailable(index).empty();
}

// Sent whatever the permission: a list changes nothing. An empty list says why.
void HostSession::send_modes() {
  const int index = display_index();
  Json modes = Json::array();
  for (const DisplayMode& mode : list_modes(index)) modes.push_back(mode_to_json(mode));
  const auto current = current_mode(index);
  Json reply{{"t", "modes"},
             {"monitor", index},
             {"modes", modes},
             {"current", current ? mode_to_json(*current, true) : Json(nullptr)}};
  if (modes.empty()) {
    const std::string why = resolution_unavailable(index);
    reply["reason"] = why.empty() ? "the host's screen reported no display modes" : why;
  }
  send_json(reply);
}

// Checks run in order: whether this screen can change modes, then permission, then size, all
// before resolution_mutex_ is taken. The change or restore itself happens under that lock, and on
// success the stream restarts at the new size.
void HostSession::change_resolution(const Json& message) {
  const auto refuse = [this](const std::string& text) {
    send_json(Json{{"t", "set_res_result"}, {"ok", false}, {"message", text}});
  };
  const int index = display_index();
  if (const std::string why = resolution_unavailable(index); !why.empty()) return refuse(why);
  if (!settings().get_bool("allow_resolution", false)) {
    return refuse("the host has disabled remote resolution changes");
  }
  const bool restore = bool_field(message, "restore", false);
  // Checked before anything changes; past any screen, a size is just too big.
  const auto side = [&](const char* key) {
    return static_cast<int>(std::clamp<long long>(read_int(message, key).value_or(0), 0, 1 << 16));
  };
  const int width = restore ? 0 : side("width");
  const int height = restore ? 0 : side("height");
  // Both sides are first clamped to 0..65536, so a missing or negative width reads as 0 and fails
  // here.
  if (!restore && (width < MIN_RES_WIDTH || height < MIN_RES_HEIGHT)) return refuse("invalid size");

  bool ok;
  std::string text;
  std::optional<DisplayMode> chosen;
  {
    std::lock_guard lock(resolution_mutex_);
    if (resolution_closed_) return;
    if (restore) {
      const ResolutionResult result =
          resolution_ ? resolution_->restore() : restore_saved(settings(), index);
      ok = result.ok;
      text = result.message;
    } else {
      // One manager serves one monitor: before it moves to another, it first tries to put the old
      // monitor's mode back.
      if (resolution_ && resolution_->monitor_index() != index) {
        if (resolution_->changed()) {
          const ResolutionResult back = resolution_->restore();
          if (!back.ok) {
            logger.warning("could not restore monitor %d before changing another: %s",
                           resolution_->monitor_index(), back.message.c_str());
          }
        }
        resolution_.reset();
      }
      if (!resolution_) resolution_ = std::make_unique<ResolutionManager>(index, settings());
      const ResolutionManager::Match match = resolution_->match(width, height);
      ok = match.ok;
      text = match.message;
      chosen = match.mode;
    }
  }
  const auto current = current_mode(index);
  if (ok) {
    // XRandR's change is whole once the server answered: the stream
    // follows at once, on a capture and an encoder of the new size.
    restart_stream_for_new_size();
    emit resolution_changed(current ? current->width : 0, current ? current->height : 0);
  }
  Json reply{{"t", "set_res_result"},
             {"ok", ok},
             {"message", text},
             {"current", current ? mode_to_json(*current, true) : Json(nullptr)}};
  if (!restore) reply["mode"] = chosen ? mode_to_json(*chosen) : Json(nullptr);
  send_json(reply);
}

// Re-runs start_stream with the stream's current monitor, rate, quality and scale. Nothing happens
// when no stream runs or the session is closing.
void HostSession::restart_stream_for_new_size() {
  std::lock_guard lock(stream_mutex_);
  if (!stream_ || closing()) return;
  Json again{
      {"t", "start_stream"},
      {"monitor", monitor_index_},
      {"fps", fps_.load()},
      {"quality", quality_.load()},
      {"scale", scale_to_ ? Json::array({scale_to_->first, scale_to_->second}) : Json(nullptr)}};
  start_stream(again);
}

// Marks resolution changes closed under the lock, so a change_resolution that arrives later
// returns at once; the restore itself runs outside the lock.
void HostSession::restore_resolution_at_end() {
  std::unique_ptr<ResolutionManager> manager;
  {
    std::lock_guard lock(resolution_mutex_);
    resolution_closed_ = true;
    manager = std::move(resolution_);
  }
  if (!manager || !manager->changed()) return;
  const ResolutionResult result = manager->restore();
  if (result.ok) {
    logger.info("restored the resolution of monitor %d at the end of the session",
                manager->monitor_index());
  } else {
    // Still recorded: the next start tries again.
    logger.warning("could not restore the resolution of monitor %d: %s", manager->monitor_index(),
                   result.message.c_str());
  }
}

// -- Closing ----------------------------------------------------------------------

void HostSession::shut_down() {
  // Runs once, whichever of close, link loss or the destructor comes first. closing_ is set first
  // so running loops see closing(). The consent thread is woken before it is joined, so the join
  // does not wait out a question's timeout.
  std::call_once(shut_down_once_, [this] {
    closing_ = true;
    stop_stream();
    stop_recording();
    stop_media(true);
    stop_media(false);
    restore_resolution_at_end();
    std::string withdrawn;
    int withdrawn_id = 0;
    {
      std::lock_guard lock(consent_mutex_);
      consent_closed_ = true;
      withdrawn = consent_open_;
      withdrawn_id = consent_open_id_;
      consent_cv_.notify_all();
    }
    // A question still on screen is withdrawn, so the local user is not left answering a session
    // that has ended.
    if (!withdrawn.empty())
      emit media_consent_withdrawn(QString::fromStdString(withdrawn), withdrawn_id);
    join_thread(consent_thread_);
    // Last, so no key or button the viewer held stays pressed once the session is over.
    injector_.release_all();
  });
}

void HostSession::on_link_closed(const std::string& /*reason*/) {
  // Whoever ended it: no key stays down, no stream runs on.
  shut_down();
}

void HostSession::close(const QString& reason) {
  shut_down();
  PeerSession::close(reason);
}

}  // namespace qvr
