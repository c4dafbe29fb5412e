// Display modes on X11 through RandR 1.2: the modes of the output behind a
// monitor, its display controller's (CRTC's) mode, and switching it,
// growing or shrinking the screen around every lit monitor.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "qvr/base/log.h"
#include "qvr/platform/display_modes.h"
#include "qvr/platform/x11_display.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.display");

// Modes this program adds carry this prefix, so that they can be found and
// taken away again, also after a crash.
constexpr std::string_view ADDED_PREFIX = "quelvar-";

// These deleters let unique_ptr free each RandR reply with its matching free call on every return
// path.
struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcDeleter {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcDeleter>;

// Unset and empty variables both give an empty string.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Refresh in whole hertz is the dot clock divided by pixels per frame, with the line count doubled
// for double-scan and halved for interlace. Example: a 148500000 Hz clock with hTotal 2200 and
// vTotal 1125 gives 148500000 / 2475000 = 60. A zero hTotal or line count gives 0 instead of
// dividing by zero.
int refresh_of(const XRRModeInfo& m) {
  double lines = m.vTotal;
  if (m.modeFlags & RR_DoubleScan) lines *= 2;
  if (m.modeFlags & RR_Interlace) lines /= 2;
  if (m.hTotal == 0 || lines <= 0) return 0;
  return static_cast<int>(std::lround(static_cast<double>(m.dotClock) / (m.hTotal * lines)));
}

// Linear search of the snapshot's mode table; null when the id is not listed, which callers treat
// as no such mode.
const XRRModeInfo* find_mode(const XRRScreenResources& resources, RRMode id) {
  for (int i = 0; i < resources.nmode; ++i) {
    if (resources.modes[i].id == id) return &resources.modes[i];
  }
  return nullptr;
}

// A quarter turn swaps the monitor's width and height on the screen; apply_mode sizes the screen
// by this.
bool rotated(Rotation rotation) { return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

// A connection to a server with RandR 1.2 or later; none, with `why` set,
// when there is no such server here.
std::unique_ptr<X11Display> open_randr(std::string& why) {
  // Decided from the environment alone, before any connection is tried.
  if (env("XDG_SESSION_TYPE") == "wayland") {
    why = "this is a Wayland session, where the screen resolution cannot be changed through X11";
    return nullptr;
  }
  if (env("DISPLAY").empty()) {
    why = "no X display is set (DISPLAY is empty)";
    return nullptr;
  }
  std::unique_ptr<X11Display> display;
  try {
    // A failed connection becomes the reason text instead of an exception, so every kind of
    // unavailability reaches callers the same way.
    display = std::make_unique<X11Display>();
  } catch (const X11Error& e) {
    why = e.what();
    return nullptr;
  }
  Display* d = display->get();
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asked by name first: libXrandr leaks its per-connection record when it
  // probes a server without the extension.
  if (!XQueryExtension(d, "RANDR", &opcode, &event_base, &error_base) ||
      !XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    why = "the X server offers no RandR 1.2, which changing the screen resolution needs";
    return nullptr;
  }
  return display;
}

// Compares only the first ADDED_PREFIX.size() bytes; substr clamps shorter names, which then
// cannot match.
bool added_by_us(const XRRModeInfo& m) {
  return std::string_view(m.name, static_cast<std::size_t>(m.nameLength))
             .substr(0, ADDED_PREFIX.size()) == ADDED_PREFIX;
}

// One connection with RandR 1.2 or later, and the output asked for.
class Session {
 public:
  // Sets `why` instead of throwing: a display that cannot change modes is
  // an answer, not a failure.
  explicit Session(const std::string& output_name) : display_(open_randr(why_)) {
    // On every early return why_ is non-empty (open_randr set it when display_ is null), and the
    // accessors below must then not be used, as they dereference members left null.
    if (!display_) return;
    if (!refresh_resources()) {
      why_ = "the X server did not describe its screens";
      return;
    }
    output_ = pick_output(output_name);
    if (output_ == 0) {
      why_ = "no display output is behind this screen";
      return;
    }
    info_.reset(XRRGetOutputInfo(d(), resources_.get(), output_));
    // An output without a CRTC is switched off and one with no modes has nothing to choose; either
    // makes the session unusable.
    if (!info_ || info_->crtc == 0 || info_->nmode == 0) {
      why_ = "this screen has no display controller whose mode could be changed";
      return;
    }
    crtc_.reset(XRRGetCrtcInfo(d(), resources_.get(), info_->crtc));
    // The sync flushes and collects any X error from the info requests above; a nonzero code makes
    // the session unusable.
    if (!crtc_ || display_->sync_errors() != 0) {
      why_ = "this screen has no display controller whose mode could be changed";
      return;
    }
  }

  const std::string& why() const { return why_; }
  Display* d() const { return display_->get(); }
  X11Display& display() { return *display_; }
  XRRScreenResources& resources() { return *resources_; }
  XRROutputInfo& output() { return *info_; }
  XRRCrtcInfo& crtc() { return *crtc_; }
  RROutput output_id() const { return output_; }

  bool refresh_resources() {
    // Replaces the snapshot, freeing the old one, so any XRRModeInfo pointer taken from it is
    // invalid afterwards.
    resources_.reset(XRRGetScreenResourcesCurrent(display_->get(), display_->root()));
    return resources_ != nullptr;
  }

  // Ids missing from the resources are skipped, so the result can be shorter than info_->nmode;
  // equal size and rate pairs are kept as separate entries.
  std::vector<OutputMode> modes() const {
    std::vector<OutputMode> out;
    for (int i = 0; i < info_->nmode; ++i) {
      if (const XRRModeInfo* m = find_mode(*resources_, info_->modes[i])) {
        out.push_back({static_cast<int>(m->width), static_cast<int>(m->height), refresh_of(*m)});
      }
    }
    return out;
  }

  std::optional<OutputMode> current() const {
    // A CRTC mode of 0 means the controller is off, which is reported as no current mode.
    const XRRModeInfo* m = crtc_->mode ? find_mode(*resources_, crtc_->mode) : nullptr;
    if (m == nullptr) return std::nullopt;
    return OutputMode{static_cast<int>(m->width), static_cast<int>(m->height), refresh_of(*m)};
  }

 private:
  // With no name: the primary output if one is set, else the first output driven by a CRTC. With a
  // name: only the output whose name matches exactly, else 0; the primary is not consulted.
  RROutput pick_output(const std::string& name) {
    Display* d = display_->get();
    if (name.empty()) {
      if (RROutput primary = XRRGetOutputPrimary(d, display_->root())) return primary;
    }
    RROutput first_lit = 0;
    for (int i = 0; i < resources_->noutput; ++i) {
      OutputInfo info(XRRGetOutputInfo(d, resources_.get(), resources_->outputs[i]));
      // Outputs whose info cannot be read are skipped rather than ending the search.
      if (!info) continue;
      if (!name.empty() &&
          std::string_view(info->name, static_cast<std::size_t>(info->nameLen)) == name) {
        return resources_->outputs[i];
      }
      if (first_lit == 0 && info->crtc != 0) first_lit = resources_->outputs[i];
    }
    return name.empty() ? first_lit : 0;
  }

  std::string why_;  // before display_, which is opened into it
  std::unique_ptr<X11Display> display_;
  Resources resources_;
  RROutput output_ = 0;
  OutputInfo info_;
  CrtcInfo crtc_;
};

// The standard CVT timings (normal blanking, 60 Hz, progressive) for a
// size, as monitors and drivers expect of a mode nobody listed. The width
// the timings are worked out for is the size rounded up to whole 8-pixel
// cells; the mode shows exactly the size asked for.
XRRModeInfo cvt_mode(int width, int height, std::string& name) {
  constexpr double FIELD_RATE = 60.0;
  constexpr double MIN_VSYNC_BP = 550.0;  // microseconds
  constexpr int MIN_V_PORCH = 3;
  constexpr int CELL = 8;
  constexpr double C_PRIME = 30.0, M_PRIME = 300.0;
  constexpr int CLOCK_STEP = 250;  // kHz

  // Width rounded up to whole 8-pixel cells, e.g. 1366 becomes 1368.
  const int h_cells = (width + CELL - 1) / CELL * CELL;
  // Vertical sync width in lines, chosen by the ratio of height to rounded width; the modulo tests
  // make each integer division exact. Example: 1920x1080 has 1080 % 9 == 0 and 1080 * 16 / 9 ==
  // 1920, so 5; 1366x768 matches none (768 * 16 / 9 is 1365, not 1368), so it keeps 10.
  int vsync = 10;
  if (height % 3 == 0 && height * 4 / 3 == h_cells) {
    vsync = 4;
  } else if (height % 9 == 0 && height * 16 / 9 == h_cells) {
    vsync = 5;
  } else if (height % 10 == 0 && height * 16 / 10 == h_cells) {
    vsync = 6;
  } else if ((height % 4 == 0 && height * 5 / 4 == h_cells) ||
             (height % 9 == 0 && height * 15 / 9 == h_cells)) {
    vsync = 7;
  }
  // Estimated line period in microseconds: the frame time left after the minimum
  // sync-plus-back-porch time, spread over the visible lines and the front porch.
  const double h_period = (1000000.0 / FIELD_RATE - MIN_VSYNC_BP) / (height + MIN_V_PORCH);
  // Lines needed to cover the minimum sync-plus-back-porch time, raised to at least the sync width
  // plus the porch minimum.
  int vsync_and_back_porch = static_cast<int>(MIN_VSYNC_BP / h_period) + 1;
  vsync_and_back_porch = std::max(vsync_and_back_porch, vsync + MIN_V_PORCH);
  const int v_total = height + vsync_and_back_porch + MIN_V_PORCH;
  // Blanking share of the line in percent from the CVT formula, never below 20.
  const double blank_percent = std::max(20.0, C_PRIME - M_PRIME * h_period / 1000.0);
  int h_blank = static_cast<int>(h_cells * blank_percent / (100.0 - blank_percent));
  // Horizontal blanking is kept a multiple of 16 pixels so that half of it, used below, is a whole
  // number of cells.
  h_blank -= h_blank % (2 * CELL);
  const int h_total = h_cells + h_blank;
  long clock_khz = static_cast<long>(h_total * 1000.0 / h_period);
  // The clock is rounded down to a 250 kHz step, so refresh_of can give a rate slightly under 60
  // for the result.
  clock_khz -= clock_khz % CLOCK_STEP;
  // The horizontal sync pulse ends in the middle of the blanking and is 8% of the line, rounded
  // down to whole cells.
  const int hsync_end = h_cells + h_blank / 2;
  int hsync_width = h_total * 8 / 100;
  hsync_width -= hsync_width % CELL;

  // The name is the only link between this mode and drop_added_modes or a later add_mode, so it
  // must start with ADDED_PREFIX.
  name = std::string(ADDED_PREFIX) + std::to_string(width) + "x" + std::to_string(height);
  // Zero-initialised, so id, name and hSkew stay 0; add_mode sets the name just before creating
  // the mode.
  XRRModeInfo mode{};
  mode.width = static_cast<unsigned>(width);
  mode.height = static_cast<unsigned>(height);
  mode.dotClock = static_cast<unsigned long>(clock_khz) * 1000UL;
  mode.hSyncStart = static_cast<unsigned>(hsync_end - hsync_width);
  mode.hSyncEnd = static_cast<unsigned>(hsync_end);
  mode.hTotal = static_cast<unsigned>(h_total);
  // Vertical sync starts after the minimum front porch and lasts vsync lines.
  mode.vSyncStart = static_cast<unsigned>(height + MIN_V_PORCH);
  mode.vSyncEnd = static_cast<unsigned>(height + MIN_V_PORCH + vsync);
  mode.vTotal = static_cast<unsigned>(v_total);
  mode.modeFlags = RR_HSyncNegative | RR_VSyncPositive;
  return mode;
}

// The offered mode of that size whose refresh is nearest the one asked
// for; the highest when none was asked for.
RRMode pick_offered(Session& s, const OutputMode& want) {
  // best == 0 means nothing matched yet, so the first mode of the right size is taken. Example:
  // offered 60 and 75 Hz with 72 wanted, 75 replaces 60 because 3 < 12; ties keep the earlier mode
  // because the test is strict.
  RRMode best = 0;
  int best_refresh = 0;
  for (int i = 0; i < s.output().nmode; ++i) {
    const XRRModeInfo* m = find_mode(s.resources(), s.output().modes[i]);
    if (m == nullptr || static_cast<int>(m->width) != want.width ||
        static_cast<int>(m->height) != want.height) {
      continue;
    }
    const int refresh = refresh_of(*m);
    const bool better =
        best == 0 || (want.refresh == 0 ? refresh > best_refresh
                                        : std::abs(refresh - want.refresh) <
                                              std::abs(best_refresh - want.refresh));
    if (better) {
      best = m->id;
      best_refresh = refresh;
    }
  }
  return best;
}

// A new mode of that size on the output; 0 when the server refuses it.
RRMode add_mode(Session& s, const OutputMode& want) {
  std::string name;
  XRRModeInfo info = cvt_mode(want.width, want.height, name);
  // Left by an earlier session (a crash, say): used again, not doubled.
  RRMode mode = 0;
  for (int i = 0; i < s.resources().nmode; ++i) {
    const XRRModeInfo& m = s.resources().modes[i];
    if (std::string_view(m.name, static_cast<std::size_t>(m.nameLength)) == name) mode = m.id;
  }
  // Remembered so that only a mode this call created is destroyed when attaching fails; a reused
  // one is left as it was.
  const bool created = mode == 0;
  if (created) {
    // The pointer into the local name only needs to live through XRRCreateMode, which it does.
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    mode = XRRCreateMode(s.d(), s.display().root(), &info);
  }
  // The sync surfaces any error from creating the mode; a refused mode returns 0 with nothing
  // attached.
  if (s.display().sync_errors() != 0 || mode == 0) return 0;
  XRRAddOutputMode(s.d(), s.output_id(), mode);
  // Attaching failed: a mode created here is destroyed again, and the extra sync clears any error
  // from that cleanup so it does not appear in a later check.
  if (s.display().sync_errors() != 0) {
    if (created) XRRDestroyMode(s.d(), mode);
    s.display().sync_errors();
    return 0;
  }
  logger.info("added the mode %s to output %.*s", name.c_str(), s.output().nameLen,
              s.output().name);
  return mode;
}

// The two time statuses mean the configuration the request was made against is out of date, so a
// retry can succeed.
const char* config_status_text(Status status) {
  switch (status) {
    case RRSetConfigSuccess:
      return "ok";
    case RRSetConfigInvalidConfigTime:
    case RRSetConfigInvalidTime:
      return "the screen layout changed meanwhile; try again";
    default:
      return "the graphics mode was rejected";
  }
}

// Millimetres for a new pixel size at the screen's present density.
std::pair<int, int> millimetres(Display* d, int width, int height) {
  // Millimetres per pixel come from the screen's current size, or 25.4 / 96 (96 dpi) when the
  // pixel size is 0; each result is at least 1. Example: 1920 px over 508 mm gives about 0.2646 mm
  // per pixel, so 2560 px becomes 677 mm.
  const int screen = DefaultScreen(d);
  const double per_x =
      DisplayWidth(d, screen) > 0
          ? static_cast<double>(DisplayWidthMM(d, screen)) / DisplayWidth(d, screen)
          : 25.4 / 96;
  const double per_y =
      DisplayHeight(d, screen) > 0
          ? static_cast<double>(DisplayHeightMM(d, screen)) / DisplayHeight(d, screen)
          : 25.4 / 96;
  return {std::max(1, static_cast<int>(std::lround(width * per_x))),
          std::max(1, static_cast<int>(std::lround(height * per_y)))};
}

// The server held still across the change, and let go on every path.
class ServerGrab {
 public:
  // Other clients are not served until the destructor ungrabs; XFlush sends the ungrab at once
  // instead of leaving it in Xlib's buffer.
  explicit ServerGrab(Display* d) : d_(d) { XGrabServer(d_); }
  ~ServerGrab() {
    XUngrabServer(d_);
    XFlush(d_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* d_;
};

// Switches the output's CRTC to mode_id at its present position and rotation and sizes the screen
// around every lit monitor. The screen is grown first if the new mode would overflow it, the CRTC
// is set, then the screen is set to exactly the needed size, all under one grab so other clients
// see no in-between layout.
ModeChange apply_mode(Session& s, RRMode mode_id) {
  Display* d = s.d();
  const XRRModeInfo* mode = find_mode(s.resources(), mode_id);
  if (mode == nullptr) return {false, "invalid parameters"};
  XRRCrtcInfo& crtc = s.crtc();
  // Screen space the mode takes after rotation; a 1920x1080 mode turned 90 degrees needs
  // 1080x1920.
  const int mode_w = static_cast<int>(rotated(crtc.rotation) ? mode->height : mode->width);
  const int mode_h = static_cast<int>(rotated(crtc.rotation) ? mode->width : mode->height);

  // The screen must hold every lit monitor, before the change and after it.
  int need_w = crtc.x + mode_w, need_h = crtc.y + mode_h;
  for (int i = 0; i < s.resources().ncrtc; ++i) {
    // The output's own CRTC is counted above with its new size, not its current one.
    if (s.resources().crtcs[i] == s.output().crtc) continue;
    CrtcInfo other(XRRGetCrtcInfo(d, &s.resources(), s.resources().crtcs[i]));
    // Controllers that cannot be read or are off take no space.
    if (!other || other->mode == 0) continue;
    need_w = std::max(need_w, other->x + static_cast<int>(other->width));
    need_h = std::max(need_h, other->y + static_cast<int>(other->height));
  }
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  XRRGetScreenSizeRange(d, s.display().root(), &min_w, &min_h, &max_w, &max_h);
  // A layout beyond the server's maximum is refused before anything is touched; a smaller one is
  // raised to the minimum.
  if (need_w > max_w || need_h > max_h) return {false, "the graphics mode was rejected"};
  need_w = std::max(need_w, min_w);
  need_h = std::max(need_h, min_h);

  const int screen = DefaultScreen(d);
  const int now_w = DisplayWidth(d, screen), now_h = DisplayHeight(d, screen);
  Status status;
  {
    ServerGrab grab(d);
    // Grown to the larger of needed and current in each direction, so monitors still showing the
    // old layout stay inside the screen until the CRTC changes.
    if (need_w > now_w || need_h > now_h) {
      const int w = std::max(need_w, now_w), h = std::max(need_h, now_h);
      const auto [mm_w, mm_h] = millimetres(d, w, h);
      XRRSetScreenSize(d, s.display().root(), w, h, mm_w, mm_h);
    }
    // Position, rotation and outputs stay as they were; only the mode changes.
    status = XRRSetCrtcConfig(d, &s.resources(), s.output().crtc, CurrentTime, crtc.x, crtc.y,
                              mode_id, crtc.rotation, crtc.outputs, crtc.noutput);
    // Grown for the change, or smaller now: the screen fits the monitors.
    if (status == RRSetConfigSuccess) {
      const int after_w = DisplayWidth(d, screen), after_h = DisplayHeight(d, screen);
      if (after_w != need_w || after_h != need_h) {
        const auto [mm_w, mm_h] = millimetres(d, need_w, need_h);
        XRRSetScreenSize(d, s.display().root(), need_w, need_h, mm_w, mm_h);
      }
    }
  }
  // Collects errors from the requests made under the grab; with a successful status such an error
  // is only logged below, as the mode itself did change.
  const int error = s.display().sync_errors();
  if (s.display().lost()) return {false, "the X display connection was lost"};
  if (status != RRSetConfigSuccess) return {false, config_status_text(status)};
  // Some servers (Xvfb) answer success and keep their one mode.
  if (!s.refresh_resources()) return {false, "the X server did not describe its screens"};
  CrtcInfo after(XRRGetCrtcInfo(d, &s.resources(), s.output().crtc));
  if (!after || after->mode != mode_id) {
    return {false, "the display driver does not support this mode"};
  }
  if (error != 0) {
    logger.warning("the screen size change after a mode change failed: %s",
                   s.display().error_text(error).c_str());
  }
  return {true, "ok"};
}

}  // namespace

// A Session is opened and closed only to read its reason; an empty string means modes can be
// changed.
std::string output_modes_unavailable(const std::string& output) { return Session(output).why(); }

std::vector<OutputMode> output_modes(const std::string& output) {
  Session s(output);
  // An unusable session gives an empty list; output_modes_unavailable gives the reason.
  if (!s.why().empty()) return {};
  return s.modes();
}

std::optional<OutputMode> output_current_mode(const std::string& output) {
  Session s(output);
  if (!s.why().empty()) return std::nullopt;
  // Still empty when the CRTC is off or its mode is not in the resources.
  return s.current();
}

// Bits per pixel of the pixmap format listed for the default depth, e.g. a depth-24 format listed
// with 32 bits gives 32; the depth itself when none matches, and 0 when no connection can be made.
int screen_bits_per_pixel() {
  try {
    X11Display display;
    Display* d = display.get();
    const int depth = DefaultDepth(d, DefaultScreen(d));
    int count = 0;
    int bpp = depth;
    if (XPixmapFormatValues* formats = XListPixmapFormats(d, &count)) {
      for (int i = 0; i < count; ++i) {
        // There is no break, so if several formats share the depth the last one wins.
        if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
      }
      XFree(formats);
    }
    return bpp;
  } catch (const X11Error&) {
    return 0;
  }
}

ModeChange set_output_mode(const std::string& output, const OutputMode& mode,
                           bool add_when_missing) {
  // Rejected before any connection is opened.
  if (mode.width <= 0 || mode.height <= 0) return {false, "invalid parameters"};
  Session s(output);
  if (!s.why().empty()) return {false, s.why()};
  RRMode id = pick_offered(s, mode);
  bool added = false;
  // A CVT mode is added only when no offered mode has that size; it always runs near 60 Hz,
  // whatever refresh was asked for.
  if (id == 0 && add_when_missing) {
    id = add_mode(s, mode);
    added = id != 0;
    if (id == 0) return {false, "the display driver does not support this mode"};
    // The new mode must be among the resources the change is made against.
    if (!s.refresh_resources()) return {false, "the X server did not describe its screens"};
  }
  if (id == 0) return {false, "the display driver does not support this mode"};
  ModeChange result = apply_mode(s, id);
  // drop_added_modes opens its own connection and removes every prefixed mode no CRTC shows, not
  // only the one added here.
  if (!result.ok && added) drop_added_modes();
  if (result.ok) {
    logger.info("display %.*s switched to %dx%d", s.output().nameLen, s.output().name, mode.width,
                mode.height);
  }
  return result;
}

// Removes modes named with ADDED_PREFIX that no CRTC is currently showing, first detaching them
// from every output and then destroying them. Failure to connect or read resources ends it
// silently.
void drop_added_modes() {
  std::string why;
  std::unique_ptr<X11Display> display = open_randr(why);
  if (!display) return;
  Display* d = display->get();
  Resources resources(XRRGetScreenResourcesCurrent(d, display->root()));
  if (!resources) return;
  // Modes lit on any CRTC are kept even when added by this program, so a switched monitor is not
  // disturbed.
  std::set<RRMode> shown;
  for (int i = 0; i < resources->ncrtc; ++i) {
    CrtcInfo crtc(XRRGetCrtcInfo(d, resources.get(), resources->crtcs[i]));
    if (crtc && crtc->mode != 0) shown.insert(crtc->mode);
  }
  const auto ours = [&](RRMode id) {
    const XRRModeInfo* m = find_mode(*resources, id);
    return m != nullptr && added_by_us(*m) && shown.count(id) == 0;
  };
  for (int i = 0; i < resources->noutput; ++i) {
    OutputInfo info(XRRGetOutputInfo(d, resources.get(), resources->outputs[i]));
    for (int j = 0; info && j < info->nmode; ++j) {
      if (ours(info->modes[j])) XRRDeleteOutputMode(d, resources->outputs[i], info->modes[j]);
    }
  }
  for (int i = 0; i < resources->nmode; ++i) {
    if (ours(resources->modes[i].id)) {
      logger.info("removed the mode %.*s this program had added", resources->modes[i].nameLength,
                  resources->modes[i].name);
      XRRDestroyMode(d, resources->modes[i].id);
    }
  }
  // Errors are only logged; requests are batched, so one sync reports the first failure among all
  // of them.
  if (const int error = display->sync_errors()) {
    logger.warning("removing added display modes failed: %s", display->error_text(error).c_str());
  }
}

}  // namespace qvr::platform
