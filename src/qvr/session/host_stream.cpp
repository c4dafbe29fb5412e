// The host's screen stream: starting and stopping it on the viewer's
// request, the capture loop with its pacing and idle refresh, quality and
// size changes. The locked desktop and the reopening of a dead capture are
// in host_desktop.cpp.
//
// Every stream owns its stop token, capture and encoder. A capture thread
// that outlives its stop keeps only its own stream alive, so it can neither
// run on into the next stream nor touch the next stream's encoder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "qvr/media/framepacer.h"
#include "qvr/media/stagetimes.h"
#include "qvr/media/stepdown.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "qvr/session/host_session.h"
#include "qvr/session/host_stream_state.h"

namespace qvr {
namespace {

const Logger logger("qvr.host");

constexpr double FIRST_GRAB_WAIT = 2.0;
constexpr double FIRST_GRAB_STEP = 0.03;
constexpr double STOP_WAIT = 3.0;
// How often an unchanged lock screen is asked for again.
constexpr double LOCKED_POLL = 0.2;
// The longest sleep waiting for a change: the lock and the Link are looked at
// between two.
constexpr double CHANGE_WAIT_MAX = 0.25;
// The largest frame the viewer reassembles; a larger one would never arrive.
constexpr std::size_t MAX_MEDIA_FRAME = MAX_FRAGS_PER_FRAME * FRAG_PAYLOAD;
// A frame too large for it is made again at lower qualities, then smaller,
// this many times at most before the picture is skipped.
constexpr int MAX_REFITS = 10;
constexpr int LOWEST_QUALITY = 15;
// Each smaller size keeps this share of the sides.
constexpr double REFIT_SHRINK = 0.7;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double now_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<long long> read_int(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    return it->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                          it->get<std::uint64_t>(), 1ULL << 62))
                                    : it->get<long long>();
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v)) return static_cast<long long>(std::clamp(v, -1e15, 1e15));
  }
  throw BadNumber(std::string("the field '") + key + "' is not a number");
}

namespace {

// Clamped to lo..hi; 0, null or missing keep the current value.
int pick(const Json& message, const char* key, int current, int lo, int hi) {
  const auto value = read_int(message, key);
  if (!value || *value == 0) return current;
  return static_cast<int>(std::clamp<long long>(*value, lo, hi));
}

// A two-element list of positive numbers; anything else means no scaling.
std::optional<std::pair<int, int>> read_scale(const Json& message) {
  auto it = message.find("scale");
  if (it == message.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  const Json& w = (*it)[0];
  const Json& h = (*it)[1];
  if (!w.is_number() || !h.is_number()) return std::nullopt;
  const double tw = w.get<double>(), th = h.get<double>();
  if (!(tw >= 1 && th >= 1)) return std::nullopt;
  return std::pair{static_cast<int>(std::min(tw, 1e6)), static_cast<int>(std::min(th, 1e6))};
}

}  // namespace

std::pair<int, int> stream_output_size(int width, int height,
                                       std::optional<std::pair<int, int>> scale_to) {
  if (width <= 0 || height <= 0) return {0, 0};
  if (scale_to) {
    const auto [tw, th] = *scale_to;
    if (tw > 0 && th > 0 && (tw < width || th < height)) {
      const double r = std::min(static_cast<double>(tw) / width, static_cast<double>(th) / height);
      const int w = std::max(2, static_cast<int>(std::floor(width * r)));
      const int h = std::max(2, static_cast<int>(std::floor(height * r)));
      return {w & ~1, h & ~1};
    }
  }
  return {width, height};
}

bool HostSession::streaming() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ != nullptr;
}

Json HostSession::describe(Stream& stream) {
  std::lock_guard lock(stream.mutex);
  if (!stream.capture || !stream.encoder) return stream.info;
  // The capture thread may be grabbing a frame of another size meanwhile:
  // the size is read once, as one pair.
  const auto [source_w, source_h] = stream.capture->size();
  const auto [w, h] = stream_output_size(source_w, source_h, stream.scale_to);
  return Json{{"t", "stream_info"},
              {"width", w},
              {"height", h},
              {"source_width", source_w},
              {"source_height", source_h},
              {"codec", std::string(stream.encoder->name())},
              {"monitor", stream.capture->monitor_index()},
              {"fps", fps_.load()},
              {"quality", quality_.load()},
              {"backend", stream.capture->backend()}};
}

void HostSession::send_stream_info(Stream& stream, const Json& info) {
  {
    std::lock_guard lock(stream.mutex);
    stream.info = info;
  }
  if (!send_json(info)) logger.debug("could not send the stream description");
}

void HostSession::want_keyframe() {
  std::lock_guard lock(stream_mutex_);
  if (!stream_) return;
  ++stream_->key_requests;
  stream_->wake();
}

void HostSession::start_stream(const Json& message) {
  std::lock_guard lock(stream_mutex_);
  if (closing()) {
    logger.info("not starting a stream: the session is closing");
    return;
  }
  stop_stream();

  auto it = message.find("monitor");
  if (it != message.end())
    monitor_index_ = static_cast<int>(
        std::clamp<long long>(read_int(message, "monitor").value_or(0), -1, 1 << 20));
  fps_ = pick(message, "fps", fps_.load(), 1, 60);
  quality_ = pick(message, "quality", quality_.load(), 15, 95);
  scale_to_ = read_scale(message);
  std::string codec;
  if (auto c = message.find("codec"); c != message.end() && c->is_string()) codec = *c;
  if (codec.empty()) codec = settings().get_string("codec", "auto");
  // The mixed stream only when asked for by name: it spends a third of the
  // host's processor time on small changes but, with a JPEG header in every
  // tile, thirty times the bytes of H.264 on an idle desktop, too much for a
  // relayed or mobile path to be the default. A viewer that did not say it
  // composes tiles on H.264 pictures gets plain H.264.
  if (codec == "mixed" && !viewer_takes_mixed_) codec = "h264";

  auto stream = std::make_shared<Stream>();
  try {
    stream->capture = std::make_shared<ScreenCapture>(monitor_index_);
  } catch (const std::exception& e) {
    logger.exception(Level::error, std::current_exception(), "capture failed to start");
    send_json(Json{{"t", "stream_info"}, {"error", e.what()}});
    return;
  }
  // Input positions are fractions of the streamed monitor.
  const std::vector<Monitor> monitors = list_monitors();
  if (!monitors.empty()) injector_.set_monitor(pick_monitor(monitors, monitor_index_));

  const auto [w, h] =
      stream_output_size(stream->capture->width(), stream->capture->height(), scale_to_);
  stream->scale_to = scale_to_;
  stream->asked_scale = scale_to_;
  stream->codec = codec;
  try {
    stream->encoder = make_encoder(codec, w, h, fps_.load(), quality_.load());
  } catch (const std::exception& e) {
    logger.exception(Level::error, std::current_exception(), "the encoder failed to start");
    send_json(Json{{"t", "stream_info"}, {"error", e.what()}});
    return;
  }
  send_stream_info(*stream, describe(*stream));
  stream_ = stream;
  // The first grab's wait belongs to the capture thread: the receive
  // thread that runs this must go back to the viewer's messages at once.
  stream->thread = start_thread("qvr-capture", [this, stream] {
    capture_loop(stream);
    stream->done = true;
    std::lock_guard lock(stream->mutex);
    stream->cv.notify_all();
  });
}

void HostSession::stop_stream() {
  std::lock_guard lock(stream_mutex_);
  std::shared_ptr<Stream> stream = std::move(stream_);
  stream_.reset();
  measured_fps_ = 0.0;
  if (!stream) return;
  {
    std::lock_guard stream_lock(stream->mutex);
    stream->stop = true;
    stream->cv.notify_all();
  }
  stream->wake();
  if (stream->thread.get_id() == std::this_thread::get_id()) {
    stale_threads_.push_back(std::move(stream->thread));
    return;
  }
  bool ended;
  {
    std::unique_lock stream_lock(stream->mutex);
    ended = stream->cv.wait_for(stream_lock, std::chrono::duration<double>(STOP_WAIT),
                                [&] { return stream->done.load(); });
  }
  if (!ended) {
    // The thread still holds its capture; it goes when the thread lets go.
    logger.warning(
        "capture thread did not stop within 3s - not closing its capture backend to avoid a "
        "use-after-close race");
    stale_threads_.push_back(std::move(stream->thread));
    return;
  }
  join_thread(stream->thread);
  auto [capture, encoder] = stream->take();
  if (capture) capture->close();
}

void HostSession::apply_quality(const Json& message) {
  std::lock_guard lock(stream_mutex_);
  const int fps = pick(message, "fps", fps_.load(), 1, 60);
  const int quality = pick(message, "quality", quality_.load(), 15, 95);
  const auto scale = read_scale(message);
  fps_ = fps;
  const bool rescale = scale != scale_to_;
  scale_to_ = scale;
  const bool quality_changed = quality != quality_;
  quality_ = quality;
  if (!stream_) return;
  Stream& stream = *stream_;
  if (quality_changed && !rescale) stream.pending_quality = quality;
  if (rescale) {
    std::unique_lock stream_lock(stream.mutex);
    stream.scale_to = scale;
    stream.asked_scale = scale;
    stream.step_reset = true;
    if (stream.capture) {
      const auto [source_w, source_h] = stream.capture->size();
      const auto [w, h] = stream_output_size(source_w, source_h, scale);
      const std::string name =
          stream.encoder ? std::string(stream.encoder->name()) : std::string("auto");
      stream_lock.unlock();
      std::shared_ptr<VideoEncoder> encoder = make_encoder(name, w, h, fps, quality);
      stream_lock.lock();
      stream.encoder = std::move(encoder);
      stream.pending_quality = -1;
      stream_lock.unlock();
      send_stream_info(stream, describe(stream));
    }
  }
  ++stream.key_requests;
  stream.wake();
}

bool HostSession::pause(Stream& stream, double seconds) {
  if (seconds <= 0) return !stream.stop;
  std::unique_lock lock(stream.mutex);
  return !stream.cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return stream.stop.load(); });
}

bool HostSession::first_grab(Stream& stream) {
  const auto start = Clock::now();
  auto [capture, encoder] = stream.take();
  if (!capture) return false;
  for (;;) {
    try {
      if (capture->grab_frame()) return true;
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "the first screen grab failed");
      return false;
    }
    if (seconds_since(start) >= FIRST_GRAB_WAIT || !pause(stream, FIRST_GRAB_STEP)) return false;
  }
}

void HostSession::capture_loop(const std::shared_ptr<Stream>& shared) {
  Stream& stream = *shared;
  first_grab(stream);
  double idle_interval = IDLE_REFRESH;
  unsigned seen_requests = 0;
  int frames = 0;
  auto window_start = Clock::now();
  // How long the change grabbed in this round waited for its frame slot.
  std::optional<double> slot_wait;
  FramePacer pacer;
  // Whether the last round showed another display through the worker.
  bool elsewhere = false;

  while (!stream.stop && !link()->closed()) {
    const auto round_start = Clock::now();
    auto [capture, encoder] = stream.take();
    if (!capture || !encoder) return;

    if (desktop_locked()) {
      // Another display is in front: its pictures come from the worker, or,
      // without one, the viewer is told and the stream waits for our display.
      elsewhere = true;
      if (auto picture = lock_screen_picture(capture->monitor_index())) {
        if (send_picture(stream, *picture, true)) ++frames;
        const double interval = std::max(MIN_FRAME_INTERVAL, 1.0 / std::max(1, fps_.load()));
        if (!pause(stream, interval)) return;
        continue;
      }
      if (!helper()) {
        if (!recover(stream, capture)) return;
        continue;
      }
      if (!pause(stream, LOCKED_POLL)) return;
      continue;
    }

    // Back on our own display, whose capture may see no change to report:
    // the viewer still needs its whole picture at once.
    if (std::exchange(elsewhere, false)) ++stream.key_requests;

    const Picture* grabbed = nullptr;
    try {
      grabbed = capture->grab_frame();
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "screen grab failed");
      if (!recover(stream, capture)) return;
      continue;
    }
    if (grabbed) {
      stream.times.add_since(Stream::GRAB, round_start);
      // Only new pictures of our own screen: a film of what changed.
      tap_recording(*grabbed, round_start);
    }

    const unsigned requests = stream.key_requests.load();
    if (requests != seen_requests) {
      // Someone wants a fresh picture: the refresh starts over, short.
      seen_requests = requests;
      idle_interval = IDLE_REFRESH;
    }
    bool keyframe = requests != stream.key_served;
    const Picture* to_send = nullptr;
    if (grabbed) {
      to_send = grabbed;
      idle_interval = IDLE_REFRESH;
    } else if (capture->frame()) {
      const bool idle = !stream.sent_any || seconds_since(stream.last_sent) > idle_interval;
      if (keyframe || idle) {
        to_send = capture->frame();
        if (!keyframe) idle_interval = std::min(idle_interval * 2, IDLE_REFRESH_MAX);
        keyframe = true;
      }
    }
    if (to_send == nullptr && stream.step_down.idle(now_seconds())) restep(stream);
    if (to_send != nullptr && send_picture(stream, *to_send, keyframe)) {
      ++frames;
      if (keyframe) stream.key_served = requests;
      if (grabbed && slot_wait) stream.times.add(Stream::SLOT_WAIT, *slot_wait);
      stream.times.count_frame();
    }
    if (const std::string report = stream.times.take_report(); !report.empty()) {
      logger.debug("screen stream stages, mean/p95 over %s", report.c_str());
    }

    const double window = seconds_since(window_start);
    if (window >= 1.0) {
      measured_fps_ = frames / window;
      frames = 0;
      window_start = Clock::now();
    }
    // Sleep until the screen changes or a frame is wanted, rather than
    // looking once a slot: a change is grabbed as soon as its slot allows.
    bool waited = false;
    if (stream.key_requests.load() == stream.key_served && capture->frame()) {
      const double refresh_in =
          stream.sent_any ? idle_interval - seconds_since(stream.last_sent) : 0.0;
      try {
        if (refresh_in > 0) {
          capture->wait_for_change(std::min(refresh_in, CHANGE_WAIT_MAX));
          waited = true;
        }
      } catch (const std::exception&) {
        logger.exception(Level::warning, std::current_exception(), "screen grab failed");
        if (!recover(stream, capture)) return;
        continue;
      }
    }
    const double interval = std::max(MIN_FRAME_INTERVAL, 1.0 / std::max(1, fps_.load()));
    // A round that did not wait for a change counts as a frame, so that
    // nothing can spin.
    if (to_send != nullptr || !waited) pacer.taken(round_start, interval);
    const auto woken = Clock::now();
    if (!pause(stream, std::chrono::duration<double>(pacer.next(interval) - woken).count())) return;
    slot_wait = std::chrono::duration<double, std::milli>(Clock::now() - woken).count();
  }
}

bool HostSession::send_picture(Stream& stream, const Picture& picture, bool keyframe) {
  auto [capture, encoder] = stream.take();
  if (!capture || !encoder) return false;
  try {
    // Scaling for an encoder that cannot counts as encoding.
    const auto encode_start = Clock::now();
    if (const int quality = stream.pending_quality.exchange(-1); quality >= 0) {
      encoder->set_quality(quality);
      stream.fitted_encoder.reset();
    }
    if (keyframe) encoder->force_keyframe();
    auto frame = encode_scaled(stream, *encoder, picture);
    if (frame && frame->payload.size() > MAX_MEDIA_FRAME) {
      frame = refit(stream, encoder, picture, frame->payload.size());
    }
    if (!frame || frame->payload.empty()) return false;
    stream.times.add_since(Stream::ENCODE, encode_start);
    if (stream.step_reset.exchange(false)) stream.step_down.reset(now_seconds());
    const double interval = std::max(MIN_FRAME_INTERVAL, 1.0 / std::max(1, fps_.load()));
    // Applied from the next picture on: this one goes as it is. Keyframes
    // cost what they cost at any pace (and each step brings one): they are
    // not the measure.
    if (!frame->keyframe &&
        stream.step_down.note(seconds_since(encode_start), interval, now_seconds()))
      restep(stream);
    const auto send_start = Clock::now();
    const std::string_view payload(reinterpret_cast<const char*>(frame->payload.data()),
                                   frame->payload.size());
    if (link()->send_media(payload) < 0) return false;
    stream.times.add_since(Stream::SEND, send_start);
  } catch (const std::exception&) {
    logger.exception(Level::warning, std::current_exception(), "encoding failed");
    return false;
  }
  stream.last_sent = Clock::now();
  stream.sent_any = true;
  return true;
}

// The encoder fell behind the frame rate, or has room again: the picture
// goes on at the size the step-down level allows, as a fresh keyframe.
void HostSession::restep(Stream& stream) {
  std::unique_lock lock(stream.mutex);
  if (stream.stop || !stream.capture || !stream.encoder) return;
  const std::shared_ptr<VideoEncoder> encoder = stream.encoder;
  const auto [source_w, source_h] = stream.capture->size();
  const auto [asked_w, asked_h] = stream_output_size(source_w, source_h, stream.asked_scale);
  const int level = stream.step_down.level();
  const std::optional<std::pair<int, int>> target =
      level == 0 ? stream.asked_scale
                 : std::optional(stepped_size(asked_w, asked_h, stream.step_down.scale()));
  const auto [w, h] = stream_output_size(source_w, source_h, target);
  const std::string name(encoder->name());
  lock.unlock();
  std::shared_ptr<VideoEncoder> fresh;
  try {
    fresh = make_encoder(name, w, h, fps_.load(), quality_.load());
  } catch (const std::exception&) {
    logger.exception(Level::warning, std::current_exception(), "encoding failed");
    return;
  }
  lock.lock();
  // A size the viewer asked for meanwhile wins.
  if (stream.stop || stream.encoder != encoder) return;
  stream.scale_to = target;
  stream.encoder = std::move(fresh);
  stream.pending_quality = -1;
  lock.unlock();
  logger.info("screen encoded at %dx%d (size step %d of %d, for the encoder's speed)", w, h, level,
              StepDown::MAX_LEVEL);
  send_stream_info(stream, describe(stream));
  // The viewer starts over from the description: it needs a picture now,
  // changed or not.
  ++stream.key_requests;
}

std::optional<EncodedFrame> HostSession::encode_scaled(Stream& stream, VideoEncoder& encoder,
                                                       const Picture& picture) {
  std::optional<std::pair<int, int>> scale_to;
  {
    std::lock_guard lock(stream.mutex);
    scale_to = stream.scale_to;
  }
  const auto [w, h] = stream_output_size(picture.width, picture.height, scale_to);
  BgrView view = as_bgr(picture);
  Picture scaled;
  if (!encoder.scales_internally() && (picture.width != w || picture.height != h)) {
    scaled = resize_bgr(view, w, h);
    view = as_bgr(scaled);
  }
  return encoder.encode(view);
}

// A frame larger than the viewer can take is dropped, and the same picture
// goes again as a keyframe: at lower qualities first, then, when even the
// lowest is too large, at smaller sizes, which the viewer is told of. The
// stream keeps what fitted, so the next frames fit too.
std::optional<EncodedFrame> HostSession::refit(Stream& stream,
                                               std::shared_ptr<VideoEncoder> encoder,
                                               const Picture& picture, std::size_t size) {
  if (!std::exchange(stream.warned_too_large, true)) {
    logger.warning(
        "a %zu-byte frame is too large for the link - it is dropped and the picture "
        "sent again at a lower quality",
        size);
  } else {
    logger.debug("a %zu-byte frame is too large for the link - lowering its quality", size);
  }
  int quality = stream.fitted_encoder == encoder ? stream.fitted_quality : quality_.load();
  for (int attempt = 0; attempt < MAX_REFITS; ++attempt) {
    if (quality > LOWEST_QUALITY) {
      quality = std::max(LOWEST_QUALITY, quality * 2 / 3);
      encoder->set_quality(quality);
    } else {
      std::unique_lock lock(stream.mutex);
      if (stream.stop || stream.encoder != encoder) return std::nullopt;
      const auto [w, h] = stream_output_size(picture.width, picture.height, stream.scale_to);
      const std::pair<int, int> smaller{std::max(2, static_cast<int>(w * REFIT_SHRINK)),
                                        std::max(2, static_cast<int>(h * REFIT_SHRINK))};
      const auto [sw, sh] = stream_output_size(picture.width, picture.height, smaller);
      const std::string name(encoder->name());
      lock.unlock();
      std::shared_ptr<VideoEncoder> fresh = make_encoder(name, sw, sh, fps_.load(), quality);
      lock.lock();
      // A rescale of the viewer's that came meanwhile wins.
      if (stream.stop || stream.encoder != encoder) return std::nullopt;
      stream.scale_to = smaller;
      stream.encoder = encoder = std::move(fresh);
      lock.unlock();
      logger.info("the picture does not fit the link even at quality %d - sending it at %dx%d",
                  quality, sw, sh);
      send_stream_info(stream, describe(stream));
    }
    encoder->force_keyframe();
    auto frame = encode_scaled(stream, *encoder, picture);
    if (!frame) return std::nullopt;
    stream.fitted_encoder = encoder;
    stream.fitted_quality = quality;
    if (frame->payload.size() <= MAX_MEDIA_FRAME) return frame;
  }
  logger.debug("no frame of this picture fits the link - skipped");
  return std::nullopt;
}

}  // namespace qvr
