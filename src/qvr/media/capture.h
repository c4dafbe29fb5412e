// Screen capture: the one monitor list, and one open capture of one monitor
// yielding raw frames for the host's capture loop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvr/base/monitor.h"
#include "qvr/base/picture.h"
#include "qvr/platform/screen.h"

namespace qvr {

// In the preferred backend's order, so that a monitor number means the same
// screen to capture, input injection and resolution control. May be empty.
// Any thread may call it.
std::vector<Monitor> list_monitors();

// The monitor a requested number stands for: numbers from a peer past either
// end of the list mean its first or last monitor. The list must not be empty.
const Monitor& pick_monitor(const std::vector<Monitor>& monitors, int monitor_index);

// Grabbed, waited on and closed by one thread at a time; close() only once
// that thread has stopped. Its size and backend may be read on any thread
// meanwhile (a stream's description is made on the receiving thread).
class ScreenCapture {
 public:
  // Opens at once. Throws CaptureError: "no monitors detected", or a text
  // beginning "no screen capture backend available".
  explicit ScreenCapture(int monitor_index = 0);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // The next frame, or null when the screen has not changed. The picture is
  // this capture's: it stays as it is until a grab returns it again, or
  // close(). Throws CaptureError when the backend died: the owner then closes
  // this object and opens a new one.
  const Picture* grab_frame();
  // The same, as a copy.
  std::optional<Picture> grab();
  // What a grab last returned; null before the first and after close().
  const Picture* frame() const { return frame_; }
  // Blocks the grabbing thread until a grab may find a change, wake() is
  // called or `seconds` pass; false when the time ran out.
  bool wait_for_change(double seconds);
  // Ends the grabbing thread's wait; any thread may call it, also while
  // that thread closes this capture.
  void wake();
  // Releases the backend; failures are ignored. Safe to call twice.
  void close();

  int monitor_index() const { return monitor_index_; }
  // "xshm" (change-driven) or "xlib" (plain copy), "" once closed.
  std::string backend() const;
  PixelFormat pixel_format() const { return pixel_format_; }
  // The size of the last frame grabbed (the monitor's before the first).
  int width() const { return size().first; }
  int height() const { return size().second; }
  std::pair<int, int> size() const;
  const Monitor& monitor() const { return monitor_; }

 private:
  const int monitor_index_;
  PixelFormat pixel_format_ = PixelFormat::bgra;
  Monitor monitor_;
  // Guards grabber_ as wake() sees it (the grabbing thread reads it freely),
  // the size and the backend's name.
  mutable std::mutex mutex_;
  std::string backend_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<platform::ScreenGrabber> grabber_;
  const Picture* frame_ = nullptr;  // the grabber's
};

}  // namespace qvr
