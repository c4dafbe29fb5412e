/*
 * Runs the viewer's side of a session. On connecting it sends its identity, then waits for the
 * host to admit it, which may include a one-time-code exchange. On admission it sends its hello
 * and any stream request held back until then. Incoming JSON is routed by type into signals.
 * Screen frames from on_media and camera frames from on_camera go into two bounded queues that one
 * decode thread drains, emitting QImages. A gap or dropped frame makes screen decoding wait for a
 * keyframe and asks the host for one, at a limited rate. Audio is decoded and played on the thread
 * that delivers it, under audio_mutex_.
 */
#include "qvr/session/viewer_session.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/desktop/inputinject.h"
#include "qvr/net/transport.h"

namespace qvr {

namespace {

const Logger logger("qvr.session");

// Goes through the wire text and Qt's JSON parser. Anything that does not parse as an object gives
// an empty map.
QVariantMap variant_map(const Json& message) {
  const QByteArray text = QByteArray::fromStdString(to_wire_json(message));
  return QJsonDocument::fromJson(text).object().toVariantMap();
}

// A missing key or a non-string value gives an empty string.
std::string string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A default QSize, or one with a zero or negative side, is sent as null. Any other size is sent as
// [width, height].
Json scale_field(QSize scale) {
  if (!scale.isValid() || scale.isEmpty()) return nullptr;
  return Json::array({scale.width(), scale.height()});
}

Json optional_name(const std::optional<QString>& name) {
  return name ? Json(name->toStdString()) : Json(nullptr);
}

// The first payload byte is the frame kind, and the second holds flags such as the keyframe bit.
bool is_h264(const std::string& payload) {
  return !payload.empty() && static_cast<std::uint8_t>(payload[0]) == KIND_H264;
}

bool is_keyframe(const std::string& payload) {
  return payload.size() >= 2 && (static_cast<std::uint8_t>(payload[1]) & FLAG_KEYFRAME) != 0;
}

ByteSpan bytes_of(const std::string& payload) {
  return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
}

}  // namespace

// The QImage shares the Picture's pixels without copying them. Any format other than bgr24, or
// bgra on a little-endian machine, is first converted to bgr24.
QImage image_of(Picture&& picture) {
  if (picture.empty()) return {};
  // Blue, green, red, pad in memory is Qt's 32-bit RGB on little-endian
  // machines, the layout its painter draws without converting.
  const bool x32 =
      picture.format == PixelFormat::bgra && QSysInfo::ByteOrder == QSysInfo::LittleEndian;
  if (picture.format != PixelFormat::bgr24 && !x32) picture = copy_bgr(as_bgr(picture));
  // The Picture moves to the heap so its pixels outlive this call. The cleanup function handed to
  // QImage deletes it when the image no longer uses the buffer.
  auto* owned = new Picture(std::move(picture));
  return QImage(
      owned->pixels.data(), owned->width, owned->height, static_cast<qsizetype>(owned->stride()),
      x32 ? QImage::Format_RGB32 : QImage::Format_BGR888,
      [](void* info) { delete static_cast<Picture*>(info); }, owned);
}

// Hands the file-transfer manager the odd id parity instead of the base default, which is even.
ViewerSession::ViewerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent,
                             KnownDevices* known_devices, QString peer_device_id)
    : PeerSession(std::move(link), settings, parent, known_devices, std::move(peer_device_id),
                  FileTransferManager::IdParity::odd) {}

// quiesce comes first, as the base requires. Only then is the decode thread stopped and joined, so
// no Link callback can queue frames for it meanwhile.
ViewerSession::~ViewerSession() {
  quiesce();
  stop_decoding();
}

// decode_started_ keeps a second start from starting a second thread. decode_id_ lets
// stop_decoding recognise a call made on the decode thread itself.
void ViewerSession::start() {
  {
    // Before the Link's callbacks are attached: from then on a close may
    // come from the Link's thread and look at the thread object.
    std::lock_guard lock(join_mutex_);
    if (!decode_started_) {
      decode_started_ = true;
      decode_thread_ = start_thread("qvr-decode", [this] { decode_loop(); });
      decode_id_ = decode_thread_.get_id();
    }
  }
  PeerSession::start();
}

// Decoding and audio stop before the base closes the Link.
void ViewerSession::close(const QString& reason) {
  stop_decoding();
  stop_playback();
  PeerSession::close(reason);
}

// The flag is set under queue_mutex_ so that the decode thread's wait predicate cannot miss it
// between checking and sleeping.
void ViewerSession::stop_decoding() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_decode_ = true;
  }
  queue_cv_.notify_all();
  // A slot of ours run on the decode thread may close the session; the
  // thread then ends by itself and the destructor joins it.
  if (std::this_thread::get_id() == decode_id_.load()) return;
  std::lock_guard lock(join_mutex_);
  join_thread(decode_thread_);
}

// The viewer speaks first: its identity goes out as soon as the Link is up.
void ViewerSession::on_connected() { send_identity(); }

// Requests stay closed while the host decides, so request_stream keeps its message in
// pending_stream_ instead of sending it.
void ViewerSession::on_identity_verified(const std::string& /*state*/) {
  {
    std::lock_guard lock(state_mutex_);
    requests_open_ = false;
  }
  set_auth_phase(AUTH_WAIT_PEER);
}

// Both "authorized" and "hello" lead here, but only the call that made the transition sends the
// hello and flushes the held stream request.
bool ViewerSession::grant_authorization() {
  if (!PeerSession::grant_authorization()) return false;
  // "mixed": H.264 streams may carry tile frames for small changes, which
  // the decoder paints on its last picture.
  send_json(Json{{"t", "hello"},
                 {"role", "viewer"},
                 {"h264", h264_available()},
                 {"mixed", h264_available()}});
  // The held request is taken under the lock and sent outside it. A concurrent request_stream
  // either sees requests open and sends itself, or was stored before and goes out here.
  std::optional<Json> pending;
  {
    std::lock_guard lock(state_mutex_);
    requests_open_ = true;
    pending = std::exchange(pending_stream_, std::nullopt);
  }
  if (pending) send_json(*pending);
  return true;
}

// While waiting for the peer, the one-time-code exchange and the host's admission messages pass as
// well.
bool ViewerSession::pre_auth_inbound_allowed(std::string_view type) const {
  if (PeerSession::pre_auth_inbound_allowed(type)) return true;
  return in_phase(AUTH_WAIT_PEER) && (type == "totp_required" || type == "totp_result" ||
                                      type == "authorized" || type == "hello");
}

// The typed code must reach the host before admission, since admission depends on it.
bool ViewerSession::pre_auth_outbound_allowed(std::string_view type) const {
  return PeerSession::pre_auth_outbound_allowed(type) || type == "totp_code";
}

void ViewerSession::handle_json(const Json& message) {
  const std::string type = message_type(message);
  if (type == "authorized") {
    grant_authorization();
  } else if (type == "hello") {
    // Stored first, so whoever hears `authorized` can read it.
    QVariantMap info = variant_map(message);
    set_peer_info(info);
    grant_authorization();
    emit host_info(info);
  } else if (type == "stream_info") {
    on_stream_info(message);
  } else if (type == "modes") {
    emit modes_received(variant_map(message));
  } else if (type == "set_res_result") {
    emit resolution_result(variant_map(message));
  } else if (type == "cameras") {
    emit cameras_received(variant_map(message));
  } else if (type == "camera_info") {
    {
      std::lock_guard lock(queue_mutex_);
      // Streaming counts only if this side asked and the host reported no error. Clearing the
      // queue and flagging a decoder reset keep frames from an earlier camera out of the new one's
      // decoder.
      camera_streaming_ = camera_asked_ && !message.contains("error");
      camera_queue_.clear();
      camera_reset_pending_ = true;
      // A missing or non-integer side reads as 0, a negative one clamps to 0, and on_camera then
      // drops every frame with a non-zero size on that side.
      const auto side = [&](const char* key) {
        auto it = message.find(key);
        return it != message.end() && it->is_number_integer()
                   ? static_cast<int>(std::clamp<long long>(it->get<long long>(), 0, MAX_DIMENSION))
                   : 0;
      };
      camera_width_ = side("width");
      camera_height_ = side("height");
    }
    emit camera_info(variant_map(message));
  } else if (type == "mics") {
    emit mics_received(variant_map(message));
  } else if (type == "audio_info") {
    on_audio_info(message);
  } else if (type == "totp_required") {
    awaiting_totp_ = true;
    emit totp_required();
  } else if (type == "totp_result") {
    auto it = message.find("ok");
    // Anything but a plain true is a failure: a malformed answer must not
    // read as an accepted code.
    const bool ok = it != message.end() && it->is_boolean() && it->get<bool>();
    const QString text = QString::fromStdString(string_field(message, "message"));
    // A refused code keeps the session waiting for another attempt; only an accepted one ends the
    // wait.
    awaiting_totp_ = !ok;
    {
      std::lock_guard lock(state_mutex_);
      last_totp_result_.emplace(ok, text);
    }
    emit totp_result(ok, text);
  } else if (type == "fs_listing") {
    emit fs_listing(variant_map(message));
  } else if (type == "fs_error") {
    // A refused pull must not leave its acceptance armed for whatever the
    // host offers next under that name. A host that names the refused
    // request tells which acceptance that was, and that a refused listing
    // armed none.
    const std::string request = string_field(message, "request");
    const std::string path = string_field(message, "path");
    // Without a named request, the oldest expectation is withdrawn. For a refused "fs_pull", the
    // oldest one for that file name is withdrawn: "docs/report.pdf" withdraws one for
    // "report.pdf". Any other named request, such as a listing, withdraws nothing.
    if (request.empty())
      files().withdraw_oldest_expectation();
    else if (request == "fs_pull")
      files().withdraw_oldest_expectation(std::filesystem::path(path).filename().string());
    const std::string text = string_field(message, "message");
    const QString shown = QString::fromStdString(text.empty() ? "refused" : text);
    emit fs_error(shown);
    emit fs_refused(shown, QString::fromStdString(request), QString::fromStdString(path));
  } else if (type == "print_job") {
    const std::string name = string_field(message, "name");
    emit print_job_incoming(QString::fromStdString(name.empty() ? "document" : name));
  } else {
    PeerSession::handle_json(message);
  }
}

// Forgetting the last frame id keeps the new stream's first frame from counting as a loss.
// reset_pending_ is picked up by the decode thread along with the next screen frame.
void ViewerSession::on_stream_info(const Json& message) {
  QVariantMap info = variant_map(message);
  {
    std::lock_guard lock(queue_mutex_);
    reset_pending_ = true;
    last_frame_id_.reset();
  }
  {
    std::lock_guard lock(state_mutex_);
    remote_ = info;
  }
  emit stream_info(info);
}

// Playback always stops first. A new decoder and player start only when this side asked, playback
// is available and the host reported no error. If either one fails to construct, both stay empty
// and on_audio drops packets. The audio_info signal goes out in every case.
void ViewerSession::on_audio_info(const Json& message) {
  stop_playback();
  if (!message.contains("error")) {
    std::lock_guard lock(audio_mutex_);
    if (!audio_asked_) {
      logger.warning("ignoring a microphone this side did not ask for");
    } else if (!audio_playback_available()) {
      logger.warning("audio playback is unavailable on this machine");
    } else {
      try {
        audio_decoder_ = std::make_unique<AudioDecoder>();
        audio_player_ = std::make_unique<AudioPlayer>();
      } catch (...) {
        logger.exception(Level::warning, std::current_exception(), "could not start audio playback");
        audio_decoder_.reset();
        audio_player_.reset();
      }
    }
  }
  emit audio_info(variant_map(message));
}

// The player is moved out under the lock and closed outside it, so closing never waits while
// holding the mutex that on_audio holds during pushes.
void ViewerSession::stop_playback() {
  std::unique_ptr<AudioPlayer> player;
  {
    std::lock_guard lock(audio_mutex_);
    player = std::move(audio_player_);
    audio_decoder_.reset();
  }
  if (!player) return;
  try {
    player->close();
  } catch (...) {
    logger.exception(Level::debug, std::current_exception(), "closing the audio player failed");
  }
}

// Packets that arrive while no decoder or player exists are dropped.
void ViewerSession::on_audio(std::uint32_t /*frame_id*/, const std::string& payload) {
  std::lock_guard lock(audio_mutex_);
  if (!audio_decoder_ || !audio_player_) return;
  try {
    for (Pcm& pcm : audio_decoder_->decode(payload)) audio_player_->push(std::move(pcm));
  } catch (...) {
    logger.exception(Level::debug, std::current_exception(), "audio decode/playback failed");
  }
}

QVariantMap ViewerSession::remote() const {
  std::lock_guard lock(state_mutex_);
  return remote_;
}

std::optional<std::pair<bool, QString>> ViewerSession::last_totp_result() const {
  std::lock_guard lock(state_mutex_);
  return last_totp_result_;
}

// ---------------------------------------------------------------------------
// Requests

bool ViewerSession::request_stream(int monitor, int fps, int quality, QSize scale,
                                   const QString& codec_name) {
  Json message{
      {"t", "start_stream"}, {"monitor", monitor},          {"fps", fps},
      {"quality", quality},  {"scale", scale_field(scale)}, {"codec", codec_name.toStdString()}};
  {
    std::lock_guard lock(state_mutex_);
    // Before admission, only the latest request is kept, each replacing the one before. False
    // means it was held back, not that it failed; grant_authorization sends it later.
    if (!requests_open_ || !is_authorized()) {
      pending_stream_ = std::move(message);
      return false;
    }
  }
  return send_json(message);
}

bool ViewerSession::stop_stream() { return send_json(Json{{"t", "stop_stream"}}); }

bool ViewerSession::set_quality(std::optional<int> fps, std::optional<int> quality, QSize scale) {
  Json message{{"t", "set_quality"}};
  if (fps) message["fps"] = *fps;
  if (quality) message["quality"] = *quality;
  // Unlike fps and quality, which are sent only when given, scale is always present and is null
  // for an unset size.
  message["scale"] = scale_field(scale);
  return send_json(message);
}

bool ViewerSession::request_modes() { return send_json(Json{{"t", "list_modes"}}); }

bool ViewerSession::match_resolution(int width, int height) {
  return send_json(Json{{"t", "set_res"}, {"width", width}, {"height", height}});
}

bool ViewerSession::restore_resolution() {
  return send_json(Json{{"t", "set_res"}, {"restore", true}});
}

bool ViewerSession::request_cameras() { return send_json(Json{{"t", "list_cameras"}}); }

bool ViewerSession::request_camera(const std::optional<QString>& name) {
  {
    // Before sending: the host's answer may overtake anything after it.
    std::lock_guard lock(queue_mutex_);
    camera_asked_ = true;
  }
  return send_json(Json{{"t", "start_camera"}, {"name", optional_name(name)}});
}

bool ViewerSession::stop_camera() {
  {
    std::lock_guard lock(queue_mutex_);
    // Frames already queued are dropped, so none are decoded after the camera has stopped.
    camera_asked_ = camera_streaming_ = false;
    camera_queue_.clear();
  }
  return send_json(Json{{"t", "stop_camera"}});
}

bool ViewerSession::request_mics() { return send_json(Json{{"t", "list_mics"}}); }

bool ViewerSession::request_audio(const std::optional<QString>& name) {
  {
    std::lock_guard lock(audio_mutex_);
    audio_asked_ = true;
  }
  return send_json(Json{{"t", "start_audio"}, {"name", optional_name(name)}});
}

bool ViewerSession::stop_audio() {
  {
    std::lock_guard lock(audio_mutex_);
    audio_asked_ = false;
  }
  // Local playback stops whether or not the stop request could be sent.
  const bool sent = send_json(Json{{"t", "stop_audio"}});
  stop_playback();
  return sent;
}

bool ViewerSession::send_totp_code(const QString& code) {
  return send_json(Json{{"t", "totp_code"}, {"code", code.toStdString()}});
}

bool ViewerSession::fs_request_roots() { return send_json(Json{{"t", "fs_roots"}}); }

bool ViewerSession::fs_list(const QString& path) {
  return send_json(Json{{"t", "fs_list"}, {"path", path.toStdString()}});
}

bool ViewerSession::fs_pull(const QString& remote_path, std::int64_t size,
                            const QString& into_directory) {
  // Armed first: the host's offer may overtake anything we do after sending.
  files().expect_into(std::filesystem::path(into_directory.toStdString()),
                      remote_path.toStdString(),
                      size >= 0 ? std::optional<std::int64_t>(size) : std::nullopt);
  return send_json(Json{{"t", "fs_pull"}, {"path", remote_path.toStdString()}});
}

std::optional<std::uint32_t> ViewerSession::fs_push(const QString& local_path,
                                                    const QString& remote_directory) {
  // Name and size let the host tie the offer that follows to this request;
  // a host that does not read them takes the next offer.
  const std::filesystem::path local(local_path.toStdString());
  std::error_code ec;
  const auto size = std::filesystem::file_size(local, ec);
  Json request{{"t", "fs_push"},
               {"dir", remote_directory.toStdString()},
               {"name", local.filename().string()}};
  // If the local size cannot be read, the request goes without it. When the request cannot be
  // sent, no file transfer is started.
  if (!ec) request["size"] = static_cast<std::int64_t>(size);
  if (!send_json(request)) return std::nullopt;
  return files().send_file(std::filesystem::path(local_path.toStdString()));
}

bool ViewerSession::send_mouse(const QString& action, std::optional<double> nx,
                               std::optional<double> ny, const QString& button, int delta,
                               bool horizontal) {
  Json message{{"t", "mouse"}, {"a", action.toStdString()}};
  // Coordinates go out only when both are present and finite. Each is clamped to [0, 1] and
  // rounded to five decimals, so 0.1234567 becomes 0.12346 and 1.7 becomes 1.
  if (nx && ny && std::isfinite(*nx) && std::isfinite(*ny)) {
    auto fraction = [](double v) { return std::round(std::clamp(v, 0.0, 1.0) * 1e5) / 1e5; };
    message["x"] = fraction(*nx);
    message["y"] = fraction(*ny);
  }
  // Buttons are named only for presses and releases. Wheel steps and their direction go out only
  // when the delta is not zero.
  if (action == "down" || action == "up") message["b"] = button.toStdString();
  if (delta != 0) {
    message["d"] = delta;
    message["h"] = horizontal;
  }
  return send_json(message);
}

bool ViewerSession::send_key(int vk, int scan, bool down, const QString& text) {
  Json message{{"t", "key"}, {"down", down}};
  if (vk != 0) message["vk"] = vk;
  if (scan != 0) message["sc"] = scan;
  if (text.isEmpty()) return send_json(message);
  // The host types at most so many characters of one message; a longer
  // text (an input method's commit) goes as several, whole characters each.
  const std::u32string chars = text.toStdU32String();
  bool sent = true;
  // Every piece repeats the same down, vk and sc fields. A text of 2N+1 characters with N =
  // MAX_TYPED_CHARS goes as three messages of N, N and 1 characters.
  for (std::size_t at = 0; at < chars.size(); at += InputInjector::MAX_TYPED_CHARS) {
    const std::u32string piece = chars.substr(at, InputInjector::MAX_TYPED_CHARS);
    message["u"] = QString::fromStdU32String(piece).toStdString();
    // send_json is called before the result is combined, so a failed piece does not stop later
    // ones. The return is false if any piece failed.
    sent = send_json(message) && sent;
  }
  return sent;
}

// ---------------------------------------------------------------------------
// Frames

void ViewerSession::request_keyframe() {
  {
    std::lock_guard lock(keyframe_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Requests within KEYFRAME_REQUEST_INTERVAL of the last one are swallowed, so a burst of
    // losses produces one request.
    if (last_keyframe_request_ && now - *last_keyframe_request_ < KEYFRAME_REQUEST_INTERVAL) return;
    last_keyframe_request_ = now;
  }
  logger.debug("asking the host for a keyframe");
  send_json(Json{{"t", "req_key"}});
}

void ViewerSession::on_media(std::uint32_t frame_id, const std::string& payload) {
  bool lost = false;
  {
    std::lock_guard lock(queue_mutex_);
    QueuedFrame frame{payload, false};
    // Unsigned arithmetic: the id after 0xffffffff is 0.
    if (last_frame_id_ && frame_id != *last_frame_id_ + 1u) frame.after_loss = lost = true;
    last_frame_id_ = frame_id;
    // On a full queue the oldest waiting frame is dropped. Whatever now decodes first after the
    // gap, the new front or this frame if the queue emptied, is marked as following a loss.
    if (queue_.size() >= DECODE_QUEUE_LENGTH) {
      queue_.pop_front();
      (queue_.empty() ? frame : queue_.front()).after_loss = lost = true;
      logger.debug("the decoder is behind; dropped the oldest waiting frame");
    }
    queue_.push_back(std::move(frame));
  }
  queue_cv_.notify_one();
  // The keyframe request is sent after the queue lock is released.
  if (lost) request_keyframe();
}

void ViewerSession::on_camera(std::uint32_t /*frame_id*/, const std::string& payload) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!camera_streaming_) return;
    // Both frame kinds carry their width and height at the same place.
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
    // Width and height are read as little-endian 16-bit values at bytes 2-3 and 4-5. Frames too
    // short to hold them, or larger than the announced camera, are dropped.
    if (payload.size() < 6 || static_cast<int>(read_le(p + 2, 2)) > camera_width_ ||
        static_cast<int>(read_le(p + 4, 2)) > camera_height_) {
      logger.debug("dropping a camera frame larger than the camera the host announced");
      return;
    }
    // A full camera queue drops its oldest frame without marking a loss.
    if (camera_queue_.size() >= CAMERA_QUEUE_LENGTH) camera_queue_.pop_front();
    camera_queue_.push_back(payload);
  }
  queue_cv_.notify_one();
}

void ViewerSession::decode_camera(const std::string& payload) {
  std::optional<Picture> picture;
  try {
    picture = camera_decoder_.decode(bytes_of(payload));
  } catch (...) {
    logger.exception(Level::warning, std::current_exception(), "camera decode failed");
  }
  if (picture) emit camera_frame_ready(image_of(std::move(*picture)));
}

// The wait ends at least every DECODE_IDLE_WAIT, so a closed Link is noticed even with no frames.
// A screen decoder reset is taken only together with a screen frame, which it then applies to.
void ViewerSession::decode_loop() {
  using clock = std::chrono::steady_clock;
  auto window_start = clock::now();
  int pictures = 0;
  bool awaiting_keyframe = false;
  for (;;) {
    std::optional<QueuedFrame> frame;
    std::optional<std::string> camera;
    bool reset = false;
    bool camera_reset = false;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait_for(lock, DECODE_IDLE_WAIT,
                         [&] { return stop_decode_ || !queue_.empty() || !camera_queue_.empty(); });
      if (stop_decode_) return;
      if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
        reset = std::exchange(reset_pending_, false);
      }
      // One of each a round, so that neither stream starves the other.
      if (!camera_queue_.empty()) {
        camera = std::move(camera_queue_.front());
        camera_queue_.pop_front();
      }
      camera_reset = std::exchange(camera_reset_pending_, false);
    }
    if (camera_reset) camera_decoder_.reset();
    if (camera) decode_camera(*camera);
    if (frame) {
      try {
        if (decode_one(*frame, reset, awaiting_keyframe)) ++pictures;
      } catch (...) {
        logger.exception(Level::warning, std::current_exception(), "decode failed");
      }
    } else if (!camera && link()->closed()) {
      return;
    }
    // Measured on idle rounds too, so a stream that stopped reads 0.
    const auto now = clock::now();
    const double elapsed = std::chrono::duration<double>(now - window_start).count();
    // Pictures are counted over windows of at least a second; 45 pictures in 1.5 s give 30.
    if (elapsed >= 1.0) {
      measured_fps_ = pictures / elapsed;
      pictures = 0;
      window_start = now;
    }
  }
}

// Returns true only when a picture was emitted.
bool ViewerSession::decode_one(const QueuedFrame& frame, bool reset, bool& awaiting_keyframe) {
  if (reset) {
    decoder_.reset();
    awaiting_keyframe = false;
  }
  if (frame.after_loss) awaiting_keyframe = true;
  // While waiting for a keyframe, tile frames are still decoded, but each H.264 frame that is not
  // a keyframe is skipped and asks again, within the rate limit.
  if (awaiting_keyframe) {
    // Tiles paint whole squares, so later tile frames are still right where
    // they paint; H.264 frames after a loss would smear until a keyframe.
    if (is_keyframe(frame.payload)) {
      awaiting_keyframe = false;
    } else if (is_h264(frame.payload)) {
      request_keyframe();
      return false;
    }
  }
  const auto decode_start = std::chrono::steady_clock::now();
  // Records how long the frame waited between arriving and the start of decoding.
  decode_times_.add(
      QUEUED, std::chrono::duration<double, std::milli>(decode_start - frame.arrived).count());
  std::optional<Picture> picture = decoder_.decode(bytes_of(frame.payload));
  if (!picture) {
    // Whatever the reason, the screen now lags behind the host's.
    request_keyframe();
    return false;
  }
  QImage image = image_of(std::move(*picture));
  decode_times_.add_since(DECODE, decode_start);
  decode_times_.count_frame();
  if (const std::string report = decode_times_.take_report(); !report.empty()) {
    logger.debug("screen decode stages, mean/p95 over %s", report.c_str());
  }
  // The image goes out with the rectangle the decoder reports as changed by this frame.
  const FrameDecoder::Region& r = decoder_.changed();
  emit frame_ready(image, QRect(r.x, r.y, r.width, r.height));
  return true;
}

}  // namespace qvr
