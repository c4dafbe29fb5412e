// What changing the screen resolution needs from the platform: the modes of
// the output behind one monitor, its current mode, and switching it to a
// mode, the output's own or a new one of the same standard timings. The X11
// layer implements it through RandR; another platform's would sit beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvr::platform {

struct OutputMode {
  int width = 0;
  int height = 0;
  int refresh = 0;  // Hz, rounded; 0 when the output does not say
};

struct ModeChange {
  bool ok = false;
  std::string message;  // "ok", or why not
};

// Outputs are named as the monitor list names them (Monitor::device); ""
// stands for the primary output.

// Why the output's mode cannot be changed here at all (no display, a
// Wayland session, no RandR 1.2, no display controller behind the output),
// or "" when it can.
std::string output_modes_unavailable(const std::string& output);

// Every mode the output offers, in the server's order; empty when
// output_modes_unavailable() says why.
std::vector<OutputMode> output_modes(const std::string& output);

// The output's mode now, or none.
std::optional<OutputMode> output_current_mode(const std::string& output);

// Bits per pixel of the screen's pictures (32 for the usual depth 24).
int screen_bits_per_pixel();

// Switches the output to a mode of that size: the offered one whose refresh
// is nearest `mode.refresh` (0: the highest), or, when the output offers
// none of that size and `add_when_missing`, a new mode of the standard
// (CVT, 60 Hz) timings that the driver may refuse. The screen grows or
// shrinks around the monitors; the other monitors keep their places.
ModeChange set_output_mode(const std::string& output, const OutputMode& mode,
                           bool add_when_missing);

// Takes away the modes set_output_mode added that no monitor shows any more.
void drop_added_modes();

}  // namespace qvr::platform
