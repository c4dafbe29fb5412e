// Screen capture on X11: the monitor list from RandR, a change-driven grabber
// ("xshm": XDamage tells whether anything changed, MIT-SHM copies the pixels
// without a trip through the socket) and a plain one ("xlib": XGetImage).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/platform/screen.h"
#include "qvr/platform/x11_display.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.capture");

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the server's pixels sit in memory as blue, green, red, pad: the
// layout of "bgra" frames, copied without converting a byte.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
         image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

bool is_bgrx_visual(Display* display) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  const int depth = DefaultDepth(display, DefaultScreen(display));
  return (depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 &&
         visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF &&
         ImageByteOrder(display) == LSBFirst;
}

Picture copy_bgrx(const XImage& image) {
  Picture out(image.width, image.height, PixelFormat::bgra);
  const std::size_t bytes = out.stride();
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(out.row(y), image.data + static_cast<std::size_t>(y) * image.bytes_per_line, bytes);
  }
  return out;
}

int mask_shift(unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; }

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> mask_shift(mask);
  const unsigned long max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(value * 255 / max);
}

// Any other visual (16-bit, unusual masks): slow, but only for servers the
// fast layout does not fit.
Picture convert_to_bgr(XImage& image) {
  Picture out(image.width, image.height, PixelFormat::bgr24);
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < image.width; ++x, row += 3) {
      const unsigned long pixel = XGetPixel(&image, x, y);
      row[0] = channel(pixel, image.blue_mask);
      row[1] = channel(pixel, image.green_mask);
      row[2] = channel(pixel, image.red_mask);
    }
  }
  return out;
}

std::string output_name(Display* d, XRRScreenResources* resources, RROutput output) {
  if (resources == nullptr) return "";
  XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
  if (info == nullptr) return "";
  std::string name(info->name, static_cast<std::size_t>(info->nameLen));
  XRRFreeOutputInfo(info);
  return name;
}

std::string atom_name(Display* d, Atom atom) {
  std::unique_ptr<char, XFreeDeleter> name(atom ? XGetAtomName(d, atom) : nullptr);
  return name ? name.get() : "";
}

// The monitors as RandR lists them, or the screen as one monitor without
// RandR; empty when the connection is lost.
std::vector<Monitor> read_monitors(X11Display& display) {
  std::vector<Monitor> monitors;
  Display* d = display.get();
  int opcode = 0, event_base = 0, error_base = 0, count = 0;
  // Asked by name first: libXrandr leaks its per-connection record when it
  // probes a server without the extension.
  if (XQueryExtension(d, "RANDR", &opcode, &event_base, &error_base) &&
      XRRQueryExtension(d, &event_base, &error_base)) {
    XRRMonitorInfo* list = XRRGetMonitors(d, display.root(), True, &count);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, display.root());
    for (int i = 0; list != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = list[i];
      if (m.width <= 0 || m.height <= 0) continue;
      Monitor monitor;
      monitor.index = static_cast<int>(monitors.size());
      monitor.left = m.x;
      monitor.top = m.y;
      monitor.width = m.width;
      monitor.height = m.height;
      monitor.primary = m.primary;
      monitor.device = m.noutput > 0 ? output_name(d, resources, m.outputs[0]) : "";
      if (monitor.device.empty()) monitor.device = atom_name(d, m.name);
      monitors.push_back(std::move(monitor));
    }
    if (resources) XRRFreeScreenResources(resources);
    if (list) XRRFreeMonitors(list);
    // A list that failed half-way is no list: the screen stands in for all.
    if (display.sync_errors() != 0) monitors.clear();
  }
  if (monitors.empty() && !display.lost()) {
    // No RandR: the screen as one monitor.
    const int screen = DefaultScreen(d);
    monitors.push_back({0, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), true, ""});
  }
  if (std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; })) {
    for (Monitor& m : monitors) m.primary = m.left == 0 && m.top == 0;
  }
  if (display.lost()) monitors.clear();
  return monitors;
}

// --- both grabbers ----------------------------------------------------------

// How often a grabber looks whether its monitor moved or changed size (a
// resolution change); RandR sends no event when a monitor changes.
constexpr auto GEOMETRY_CHECK = std::chrono::seconds(1);

class X11Grabber : public ScreenGrabber {
 public:
  const Picture* grab() final try {
    follow_geometry();
    return grab_pixels() ? &frame_ : nullptr;
  } catch (const X11Error& e) {
    throw CaptureError(e.what());
  }

  bool wait_for_change(double seconds) final try {
    if (change_known()) return true;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    fds[1].fd = change_fd();
    const int ms = static_cast<int>(std::clamp(seconds, 0.0, 3600.0) * 1000.0 + 0.5);
    int ready;
    do {
      ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      if (read(wake_fd_, &count, sizeof count) < 0) {
        // Nothing to do: the counter is drained by whichever read got there.
      }
    }
    return ready > 0;
  } catch (const X11Error& e) {
    throw CaptureError(e.what());
  }

  void wake() final {
    const std::uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // The counter is full, so a wake is already waiting.
    }
  }

  bool healthy() final {
    try {
      probe();
      return true;
    } catch (const X11Error& e) {
      logger.warning("%s", e.what());
      return false;
    }
  }

 protected:
  explicit X11Grabber(const Monitor& monitor)
      : monitor_(monitor), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw CaptureError("cannot create the capture's wake-up counter");
  }
  ~X11Grabber() override { ::close(wake_fd_); }
  // Brings frame_ up to date; false when nothing changed.
  virtual bool grab_pixels() = 0;
  // Whether the next grab may find a change without waiting for one.
  virtual bool change_known() { return true; }
  // A descriptor that becomes readable when the screen may have changed, or -1.
  virtual int change_fd() { return -1; }
  // Reads the monitor once and throws X11Error when that fails.
  virtual void probe() = 0;
  // monitor_ has a new rectangle.
  virtual void resized() {}

  X11Display display_;
  Monitor monitor_;
  Picture frame_;  // what grab() returns

 private:
  void follow_geometry() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < GEOMETRY_CHECK) return;
    last_check_ = now;
    const std::vector<Monitor> monitors = read_monitors(display_);
    display_.check("the monitor check");
    if (static_cast<std::size_t>(monitor_.index) >= monitors.size()) return;
    const Monitor& now_is = monitors[static_cast<std::size_t>(monitor_.index)];
    if (now_is.left == monitor_.left && now_is.top == monitor_.top &&
        now_is.width == monitor_.width && now_is.height == monitor_.height) {
      return;
    }
    logger.info("monitor %d is now %dx%d at %d,%d", monitor_.index, now_is.width, now_is.height,
                now_is.left, now_is.top);
    monitor_ = now_is;
    resized();
  }

  int wake_fd_;  // an eventfd: written by wake(), polled by wait_for_change()
  std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
};

// --- "xshm" -----------------------------------------------------------------

// Damage reports what clients draw through the server; anything that reaches
// the screen around it (an overlay, a client writing to the framebuffer) is
// read at a change at least this often.
constexpr auto WHOLE_READ_EVERY = std::chrono::seconds(2);
// A change in more areas than this is read as their bounding box.
constexpr std::size_t MAX_AREAS = 8;

class XshmGrabber final : public X11Grabber {
 public:
  explicit XshmGrabber(const Monitor& monitor) : X11Grabber(monitor) {
    try {
      set_up_damage();
      create_image();
    } catch (...) {
      release();
      throw;
    }
  }

  ~XshmGrabber() override { release(); }

  PixelFormat pixel_format() const override { return PixelFormat::bgra; }
  const char* backend() const override { return "xshm"; }

  // The display lacks something this grabber needs: the caller falls back.
  class Unusable : public CaptureError {
   public:
    explicit Unusable(const std::string& what) : CaptureError("the X server offers no " + what) {}
  };

 private:
  bool grab_pixels() override {
    const std::vector<XRectangle> areas = changed();
    if (areas.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    const bool whole = frame_.width != monitor_.width || frame_.height != monitor_.height ||
                       now - last_whole_read_ >= WHOLE_READ_EVERY;
    if (whole) {
      read_screen("the MIT-SHM grab");
      frame_ = copy_bgrx(*image_);
      last_whole_read_ = now;
    } else {
      for (const XRectangle& area : areas) read_area(area);
    }
    return true;
  }

  void probe() override { read_screen("the MIT-SHM health check"); }

  // Damage arrives as events: any already read, or any the server sent,
  // mean a change; the socket becoming readable may mean one.
  bool change_known() override {
    if (first_) return true;
    const bool queued = !display_.lost() && XEventsQueued(display_.get(), QueuedAfterFlush) > 0;
    display_.check("the damage wait");
    return queued;
  }
  int change_fd() override { return ConnectionNumber(display_.get()); }

  void resized() override {
    release_image();
    create_image();
    first_ = true;
  }

  void set_up_damage() {
    Display* d = display_.get();
    int major = 0, minor = 0, error_base = 0;
    Bool pixmaps = False;
    // Asked by name first: Xlib prints a line when a library probes a missing one.
    int opcode = 0, event = 0;
    if (!XQueryExtension(d, "MIT-SHM", &opcode, &event, &error_base) ||
        !XShmQueryVersion(d, &major, &minor, &pixmaps)) {
      throw Unusable("MIT-SHM");
    }
    // Both extensions treat a client that never stated its version as a
    // version 0 client, which lacks the requests used here.
    if (!XDamageQueryExtension(d, &damage_event_base_, &error_base) ||
        !XDamageQueryVersion(d, &major, &minor)) {
      throw Unusable("DAMAGE");
    }
    int fixes_event = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &error_base) ||
        !XFixesQueryVersion(d, &major, &minor) || major < 2) {
      throw Unusable("XFIXES 2");
    }
    if (!is_bgrx_visual(d)) throw Unusable("a 24-bit BGRX visual");
    damage_ = XDamageCreate(d, display_.root(), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    display_.check("the damage set-up");
  }

  void create_image() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                             &segment_, monitor_.width, monitor_.height);
    if (image_ == nullptr || !is_bgrx(*image_)) throw Unusable("an MIT-SHM image");
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
               IPC_CREAT | 0600);
    if (segment_.shmid < 0) throw Unusable("a shared memory segment");
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      segment_.shmaddr = image_->data = nullptr;
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      throw Unusable("a shared memory segment");
    }
    segment_.readOnly = False;
    XShmAttach(d, &segment_);
    // A server in another IPC namespace (a container, a remote display)
    // answers the attach with an error.
    const int code = display_.sync_errors();
    // Marked for removal now: it goes away with the last detach, even if this
    // process dies.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (code != 0 || display_.lost()) throw Unusable("an MIT-SHM attach the server accepts");
    attached_ = true;
  }

  void release_image() {
    if (attached_) {
      XShmDetach(display_.get(), &segment_);
      if (!display_.lost()) XSync(display_.get(), False);
      attached_ = false;
    }
    if (segment_.shmaddr) shmdt(segment_.shmaddr);
    segment_ = {};
    if (image_) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  void release() {
    release_image();
    if (region_) XFixesDestroyRegion(display_.get(), region_);
    if (damage_) XDamageDestroy(display_.get(), damage_);
  }

  // One look at the events already received: no round trip while nothing
  // has been drawn. The damage is reset before the pixels are read, so a
  // change made during the read is reported again next time. Returns the
  // changed areas of the monitor, in its own coordinates: the whole monitor
  // after opening or resizing, their bounding box when there are many.
  std::vector<XRectangle> changed() {
    Display* d = display_.get();
    bool notified = first_;
    while (!display_.lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_base_ + XDamageNotify) notified = true;
    }
    display_.check("the damage check");
    if (!notified) return {};
    XDamageSubtract(d, damage_, None, region_);
    int count = 0;
    std::unique_ptr<XRectangle, XFreeDeleter> rects(XFixesFetchRegion(d, region_, &count));
    display_.check("the damage check");
    const XRectangle whole{0, 0, static_cast<unsigned short>(monitor_.width),
                           static_cast<unsigned short>(monitor_.height)};
    if (first_) {
      first_ = false;
      return {whole};
    }
    std::vector<XRectangle> areas;
    for (int i = 0; i < count; ++i) {
      const XRectangle& r = rects.get()[i];
      const int left = std::max<int>(r.x, monitor_.left);
      const int top = std::max<int>(r.y, monitor_.top);
      const int right = std::min(r.x + r.width, monitor_.left + monitor_.width);
      const int bottom = std::min(r.y + r.height, monitor_.top + monitor_.height);
      if (left >= right || top >= bottom) continue;
      areas.push_back(XRectangle{
          static_cast<short>(left - monitor_.left), static_cast<short>(top - monitor_.top),
          static_cast<unsigned short>(right - left), static_cast<unsigned short>(bottom - top)});
    }
    if (areas.size() > MAX_AREAS) {
      // Each area is a round trip: many become their bounding box.
      XRectangle box = areas.front();
      for (const XRectangle& a : areas) {
        const int right = std::max(box.x + box.width, a.x + a.width);
        const int bottom = std::max(box.y + box.height, a.y + a.height);
        box.x = std::min(box.x, a.x);
        box.y = std::min(box.y, a.y);
        box.width = static_cast<unsigned short>(right - box.x);
        box.height = static_cast<unsigned short>(bottom - box.y);
      }
      areas = {box};
    }
    return areas;
  }

  // Reads one area of the monitor into the kept frame, through the start of
  // the shared segment: the server writes the area's rows one after the other.
  void read_area(const XRectangle& area) {
    XImage part = *image_;
    part.width = area.width;
    part.height = area.height;
    part.bytes_per_line = area.width * 4;
    shm_read(part, area.x, area.y, "the MIT-SHM grab");
    const std::size_t bytes = static_cast<std::size_t>(area.width) * 4;
    for (int y = 0; y < area.height; ++y) {
      std::memcpy(frame_.row(area.y + y) + static_cast<std::size_t>(area.x) * 4,
                  image_->data + static_cast<std::size_t>(y) * bytes, bytes);
    }
  }

  void read_screen(const char* what) { shm_read(*image_, 0, 0, what); }

  // Reads into `image` from the monitor's pixel (x, y) on.
  void shm_read(XImage& image, int x, int y, const char* what) {
    if (!display_.lost() && XShmGetImage(display_.get(), display_.root(), &image, monitor_.left + x,
                                         monitor_.top + y, AllPlanes)) {
      display_.check(what);
      return;
    }
    display_.check(what);
    throw X11Error(std::string(what) + " failed");
  }

  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  int damage_event_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  bool first_ = true;  // the first grab after opening or resizing yields the whole monitor
  std::chrono::steady_clock::time_point last_whole_read_;
};

// --- "xlib" -----------------------------------------------------------------

class XlibGrabber final : public X11Grabber {
 public:
  explicit XlibGrabber(const Monitor& monitor)
      : X11Grabber(monitor),
        format_(is_bgrx_visual(display_.get()) ? PixelFormat::bgra : PixelFormat::bgr24) {}

  PixelFormat pixel_format() const override { return format_; }
  const char* backend() const override { return "xlib"; }

 private:
  bool grab_pixels() override {
    ImagePtr image = read_screen("the XGetImage grab");
    if (format_ == PixelFormat::bgra && is_bgrx(*image)) {
      frame_ = copy_bgrx(*image);
    } else if (format_ == PixelFormat::bgr24) {
      frame_ = convert_to_bgr(*image);
    } else {
      frame_ = copy_as_bgra(convert_to_bgr(*image));
    }
    return true;
  }

  void probe() override { read_screen("the XGetImage health check"); }

  static Picture copy_as_bgra(const Picture& bgr) {
    Picture out(bgr.width, bgr.height, PixelFormat::bgra);
    for (std::size_t i = 0, j = 0; i < bgr.pixels.size(); i += 3, j += 4) {
      std::memcpy(&out.pixels[j], &bgr.pixels[i], 3);
    }
    return out;
  }

  ImagePtr read_screen(const char* what) {
    ImagePtr image;
    if (!display_.lost()) {
      image.reset(XGetImage(display_.get(), display_.root(), monitor_.left, monitor_.top,
                            static_cast<unsigned>(monitor_.width),
                            static_cast<unsigned>(monitor_.height), AllPlanes, ZPixmap));
    }
    display_.check(what);
    if (!image) throw X11Error(std::string(what) + " failed");
    return image;
  }

  PixelFormat format_;
};

}  // namespace

std::string screen_unavailable_reason() {
  if (env("XDG_SESSION_TYPE") == "wayland" && env("DISPLAY").empty()) {
    return "this is a Wayland session, and only X11 screens can be captured";
  }
  if (env("XDG_SESSION_TYPE") == "wayland") {
    return "this is a Wayland session, where an X11 grab would show only X11 windows";
  }
  if (env("DISPLAY").empty()) return "no X display is set (DISPLAY is empty)";
  try {
    X11Display probe;
  } catch (const X11Error& e) {
    return e.what();
  }
  return "";
}

std::vector<Monitor> list_screen_monitors() {
  try {
    X11Display display;
    return read_monitors(display);
  } catch (const X11Error&) {
    return {};
  }
}

std::unique_ptr<ScreenGrabber> open_preferred_grabber(const Monitor& monitor) {
  try {
    return std::make_unique<XshmGrabber>(monitor);
  } catch (const XshmGrabber::Unusable& e) {
    logger.info("no MIT-SHM capture: %s", e.what());
    return nullptr;
  } catch (const X11Error& e) {
    throw CaptureError(e.what());
  }
}

std::unique_ptr<ScreenGrabber> open_fallback_grabber(const Monitor& monitor) {
  try {
    return std::make_unique<XlibGrabber>(monitor);
  } catch (const X11Error& e) {
    throw CaptureError(std::string("no screen capture backend available: ") + e.what());
  }
}

}  // namespace qvr::platform
