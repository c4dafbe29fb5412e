/*
 * Opens a capture of one chosen monitor and hands its frames to a single grabbing thread. It
 * prefers the platform's change-driven grabber and falls back to the plain one. The preferred
 * grabber gets up to four attempts, a quarter-second apart, while it reports busy or fails its
 * health check; any other open error gives up at once. A mutex guards the size, the backend name
 * and the grabber pointer as wake() sees it, so other threads can read the size while frames are
 * grabbed.
 */
#include "qvr/media/capture.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.capture");

constexpr int OPEN_ATTEMPTS = 4;
constexpr auto RETRY_DELAY = std::chrono::milliseconds(250);

// The preferred backend, or none when it cannot be had (the caller falls back).
std::unique_ptr<platform::ScreenGrabber> open_preferred(const Monitor& monitor) {
  // Being busy and failing the health check both wait RETRY_DELAY and retry, so at worst the
  // constructor blocks about one second (4 x 250 ms) before it turns to the fallback.
  for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
    std::unique_ptr<platform::ScreenGrabber> grabber;
    try {
      grabber = platform::open_preferred_grabber(monitor);
    } catch (const platform::GrabberBusy& e) {
      logger.info("screen capture of monitor %d still busy (attempt %d of %d): %s", monitor.index,
                  attempt, OPEN_ATTEMPTS, e.what());
      std::this_thread::sleep_for(RETRY_DELAY);
      continue;
    } catch (const CaptureError& e) {
      logger.warning("change-driven screen capture failed to open: %s", e.what());
      return nullptr;
    }
    // A null result ends the attempts at once, as a CaptureError does; only busy and unhealthy
    // grabbers are retried.
    if (!grabber) return nullptr;
    if (grabber->healthy()) return grabber;
    logger.warning("change-driven screen capture failed its health check (attempt %d of %d)",
                   attempt, OPEN_ATTEMPTS);
    grabber.reset();
    std::this_thread::sleep_for(RETRY_DELAY);
  }
  logger.warning("change-driven screen capture gave up after %d attempts", OPEN_ATTEMPTS);
  return nullptr;
}

}  // namespace

std::vector<Monitor> list_monitors() { return platform::list_screen_monitors(); }

const Monitor& pick_monitor(const std::vector<Monitor>& monitors, int monitor_index) {
  // Out-of-range numbers are clamped to the ends: with three monitors, 7 picks index 2 and -1
  // picks index 0.
  const int last = static_cast<int>(monitors.size()) - 1;
  return monitors.at(static_cast<std::size_t>(std::clamp(monitor_index, 0, last)));
}

ScreenCapture::ScreenCapture(int monitor_index) : monitor_index_(monitor_index) {
  const std::string reason = platform::screen_unavailable_reason();
  if (!reason.empty()) throw CaptureError("no screen capture backend available: " + reason);
  const std::vector<Monitor> monitors = list_monitors();
  if (monitors.empty()) throw CaptureError("no monitors detected");
  monitor_ = pick_monitor(monitors, monitor_index);
  // Nobody else sees this object yet.
  width_ = monitor_.width;
  height_ = monitor_.height;
  grabber_ = open_preferred(monitor_);
  // The fallback is used whenever the preferred backend yields nothing after its attempts.
  if (!grabber_) grabber_ = platform::open_fallback_grabber(monitor_);
  backend_ = grabber_->backend();
  pixel_format_ = grabber_->pixel_format();
  logger.info("screen capture: backend %s, monitor %d, %dx%d", backend_.c_str(), monitor_.index,
              width_, height_);
}

std::string ScreenCapture::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

std::pair<int, int> ScreenCapture::size() const {
  std::lock_guard lock(mutex_);
  return {width_, height_};
}

ScreenCapture::~ScreenCapture() { close(); }

const Picture* ScreenCapture::grab_frame() {
  if (!grabber_) throw CaptureError("the screen capture is closed");
  const Picture* frame = grabber_->grab();
  // A null frame (no change) leaves frame_ and the size at their last values.
  if (frame) {
    frame_ = frame;
    std::lock_guard lock(mutex_);
    width_ = frame->width;
    height_ = frame->height;
  }
  return frame;
}

std::optional<Picture> ScreenCapture::grab() {
  if (const Picture* frame = grab_frame()) return *frame;
  return std::nullopt;
}

bool ScreenCapture::wait_for_change(double seconds) {
  if (!grabber_) throw CaptureError("the screen capture is closed");
  return grabber_->wait_for_change(seconds);
}

void ScreenCapture::wake() {
  std::lock_guard lock(mutex_);
  if (grabber_) grabber_->wake();
}

void ScreenCapture::close() {
  std::unique_ptr<platform::ScreenGrabber> closing;
  {
    std::lock_guard lock(mutex_);
    // The grabber is moved out under the lock, so a concurrent wake() sees either the live grabber
    // or null. It is destroyed only after the lock is released.
    closing = std::move(grabber_);
    backend_.clear();
  }
  closing.reset();
  frame_ = nullptr;
}

}  // namespace qvr
