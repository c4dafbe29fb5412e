// The host's stream when the desktop is not the session's own: the locked
// or login screen seen through the root helper worker, waiting for the
// unlock, and reopening a capture that died.
#include <chrono>
#include <exception>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/media/capture.h"
#include "qvr/net/protocol.h"
#include "qvr/media/codec.h"
#include "qvr/session/host_session.h"
#include "qvr/session/host_stream_state.h"

namespace qvr {
namespace {

// Seconds slept after closing a dead capture and before opening its replacement; a false from
// pause() during this wait ends the recovery as a give-up.
const Logger logger("qvr.host");

constexpr double RECOVERY_PAUSE = 0.5;
// Seconds between checks of desktop_locked() while wait_for_unlock waits for someone to unlock the
// machine.
constexpr double UNLOCK_POLL = 1.0;

}  // namespace

// Locked means the input desktop is not this session's own, that is, the state's here flag is
// false. wait_for_unlock and recover poll this, and send_to_helper sends input to the helper only
// while it holds.
bool HostSession::desktop_locked() const { return !desktop_lock_.state().here; }

std::string HostSession::input_desktop_name() const { return desktop_lock_.state().name(); }

// The helper is looked up at most once per cycle, under helper_mutex_. The first call builds a
// DesktopBridge and keeps it only if available() says so. Every later call returns the cached
// result, null included, without probing again. drop_helper resets helper_looked_up_, so after a
// lost helper the next call probes afresh.
std::shared_ptr<DesktopBridge> HostSession::helper() {
  std::lock_guard lock(helper_mutex_);
  if (helper_looked_up_) return helper_;
  helper_looked_up_ = true;
  auto bridge = std::make_shared<DesktopBridge>();
  if (bridge->available()) {
    logger.info(
        "the secure-desktop helper is available: a locked machine can be shown and unlocked from "
        "the remote end");
    helper_ = std::move(bridge);
  } else {
    logger.info(
        "no secure-desktop helper (%s) - a locked machine can neither be shown nor unlocked from "
        "the remote end",
        bridge->last_error().c_str());
  }
  return helper_;
}

// Called after a BridgeError, with the bridge that failed. The comparison under the lock means a
// second drop of the same bridge, or a drop that arrives after a new bridge was installed, leaves
// the current helper_ alone.
void HostSession::drop_helper(const std::shared_ptr<DesktopBridge>& failed) {
  logger.warning("the secure-desktop helper stopped answering");
  std::lock_guard lock(helper_mutex_);
  if (helper_ != failed) return;
  helper_->close();
  helper_.reset();
  helper_looked_up_ = false;
}

// Asks the helper for one raw frame of the clamped monitor and turns it into a Picture. Any
// failure yields nullopt. A BridgeError also drops the helper, so the next call looks it up again.
std::optional<Picture> HostSession::lock_screen_picture(int monitor) {
  const auto bridge = helper();
  if (!bridge) return std::nullopt;
  std::optional<BridgeReply> got;
  try {
    got = bridge->frame(std::clamp(monitor, 0, MAX_MONITOR_NUMBER), quality_.load(), "raw");
  } catch (const BridgeError& e) {
    logger.debug("lock-screen frame: %s", e.what());
    drop_helper(bridge);
    return std::nullopt;
  }
  // An empty reply without an error only means no frame this time, and the helper is kept.
  if (!got) return std::nullopt;
  // The worker is trusted no more than a peer: the size must fit the bytes.
  const Json& reply = got->reply;
  const auto width = read_int(reply, "width").value_or(0);
  const auto height = read_int(reply, "height").value_or(0);
  const std::string format = reply.value("format", std::string());
  // Only bgra and bgr24 are understood. Any other format leaves channels at 0, which the check
  // below refuses.
  const int channels = format == "bgra" ? 4 : format == "bgr24" ? 3 : 0;
  // The payload must be exactly width*height*channels bytes. A 1920x1080 bgra frame needs
  // 1920*1080*4 = 8294400 bytes, and one byte more or less refuses the picture.
  if (channels == 0 || width <= 0 || height <= 0 || width > MAX_DIMENSION ||
      height > MAX_DIMENSION ||
      got->payload.size() != static_cast<std::size_t>(width * height * channels)) {
    logger.warning("the secure-desktop helper sent a picture that does not add up");
    return std::nullopt;
  }
  Picture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.format = channels == 4 ? PixelFormat::bgra : PixelFormat::bgr24;
  picture.pixels = std::move(got->payload);
  return picture;
}

// Returns true when the event went to the helper, and then the caller must not also inject it
// locally. Input that is disabled, an unlocked desktop, a missing helper or a BridgeError all
// return false, so the event falls back to the local injector.
bool HostSession::send_to_helper(const Json& event) {
  if (!injector_.enabled() || !desktop_locked()) return false;
  const auto bridge = helper();
  if (!bridge) return false;
  try {
    bridge->send_input(Json::array({event}), std::clamp(monitor_index_, 0, MAX_MONITOR_NUMBER));
    return true;
  } catch (const BridgeError& e) {
    logger.debug("lock-screen input: %s", e.what());
    drop_helper(bridge);
    return false;
  }
}

// Blocks the stream's thread until the desktop is unlocked. It tells the viewer with a locked
// notice built on the last stream description, closes the dead capture, then polls every
// UNLOCK_POLL seconds. Returns false when the session closes or pause() is cut short. On unlock it
// clears the notice and resets the recovery count, so the capture reopened next gets its full set
// of attempts.
bool HostSession::wait_for_unlock(Stream& stream, const std::shared_ptr<ScreenCapture>& failed) {
  const std::string desktop = input_desktop_name();
  logger.info(
      "the desktop is locked (input desktop: %s) - no capture is possible until someone unlocks "
      "the machine",
      desktop.empty() ? "secure desktop" : desktop.c_str());
  Json notice;
  {
    std::lock_guard lock(stream.mutex);
    // Copied under the stream's lock so the notice repeats the current stream description; with
    // none yet, a bare stream_info is sent.
    notice = stream.info.is_object() ? stream.info : Json{{"t", "stream_info"}};
  }
  // An error kept in the last description must not reach the viewer along with the notice.
  notice.erase("error");
  notice["notice"] = LOCKED_NOTICE;
  if (!send_json(notice)) logger.debug("could not send the locked notice");
  failed->close();
  while (desktop_locked()) {
    if (closing() || !pause(stream, UNLOCK_POLL)) return false;
  }
  logger.info("the desktop is unlocked again - reopening screen capture");
  // The same message with an empty notice tells the viewer the lock has lifted.
  notice["notice"] = "";
  if (!send_json(notice)) logger.debug("could not send the unlocked notice");
  stream.recoveries = 0;
  return true;
}

// Returns true when a replacement capture is installed and the stream goes on, false when the
// stream is given up. A locked desktop is waited out first. The capture is then reopened on the
// same monitor, up to MAX_CAPTURE_RECOVERIES times. A new size also rebuilds the encoder with the
// same codec and resends the stream description.
bool HostSession::recover(Stream& stream, const std::shared_ptr<ScreenCapture>& failed) {
  const bool gave_up = [&] {
    if (desktop_locked() && !wait_for_unlock(stream, failed)) return true;
    if (stream.stop) return true;
    // Attempts add up across failures of one stream until a reset such as the one in
    // wait_for_unlock, so a capture that keeps dying runs out of attempts.
    if (stream.recoveries >= MAX_CAPTURE_RECOVERIES || closing()) {
      logger.warning("screen capture failed and will not be reopened (%d attempt(s) used)",
                     stream.recoveries);
      return true;
    }
    ++stream.recoveries;
    logger.warning("screen capture died - reopening it (attempt %d/%d)", stream.recoveries,
                   MAX_CAPTURE_RECOVERIES);
    failed->close();
    if (!pause(stream, RECOVERY_PAUSE)) return true;
    std::shared_ptr<ScreenCapture> fresh;
    try {
      fresh = std::make_shared<ScreenCapture>(failed->monitor_index());
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "could not reopen screen capture");
      return true;
    }
    bool resized;
    std::string codec;
    std::optional<std::pair<int, int>> scale_to;
    {
      // Installed only into the stream it replaces a capture of: a stop or
      // a new start that got here first keeps what it has, and the capture
      // opened here is closed here.
      std::lock_guard lock(stream.mutex);
      if (stream.stop || stream.capture != failed) {
        fresh->close();
        return true;
      }
      // Compared with the dead capture's size: a resolution change while it was down means the
      // encoder built for the old size no longer fits.
      resized = fresh->width() != failed->width() || fresh->height() != failed->height();
      stream.capture = fresh;
      // The codec name is kept so that the rebuilt encoder uses the same one, or "auto" when the
      // stream has no encoder yet.
      codec = stream.encoder ? std::string(stream.encoder->name()) : std::string("auto");
      scale_to = stream.scale_to;
    }
    if (resized) {
      // The encoder is built outside the stream lock and only swapped in under it, so frame
      // handling is not held up while it starts.
      const auto [w, h] = stream_output_size(fresh->width(), fresh->height(), scale_to);
      try {
        std::shared_ptr<VideoEncoder> encoder =
            make_encoder(codec, w, h, fps_.load(), quality_.load());
        std::lock_guard lock(stream.mutex);
        stream.encoder = std::move(encoder);
      } catch (const std::exception&) {
        logger.exception(Level::warning, std::current_exception(), "encoding failed");
        return true;
      }
      send_stream_info(stream, describe(stream));
    }
    // The viewer has no reference picture from the fresh capture, so a keyframe is asked for.
    ++stream.key_requests;
    logger.info("screen capture reopened (%s, %dx%d)", fresh->backend().c_str(), fresh->width(),
                fresh->height());
    return false;
  }();
  // A dead capture is let go of here, on the thread that saw it die: Xlib
  // may leave a connection that broke under one thread unusable from any
  // other, so a close from the stopping thread could wait for ever.
  if (gave_up) failed->close();
  // A requested stop or a closing session needs no error message; only an end nobody asked for is
  // reported to the viewer.
  if (gave_up && !stream.stop && !closing()) {
    // Rather than a picture that silently stays frozen.
    if (!send_json(Json{{"t", "stream_info"}, {"error", CAPTURE_GAVE_UP}})) {
      logger.debug("could not tell the viewer that the stream ended");
    }
  }
  return !gave_up;
}

}  // namespace qvr
