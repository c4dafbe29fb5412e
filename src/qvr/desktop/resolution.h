// The screen resolution a viewer may change: the modes of a monitor, the
// closest one to a wanted size, and the record of the mode to put back,
// kept in the settings file before the first change so that a crash or a
// power cut is undone at the next start.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

class Settings;

inline constexpr const char* SAVED_MODE_KEY = "resolution_before_sharing";

struct DisplayMode {
  int width = 0;
  int height = 0;
  int refresh = 0;  // Hz; 0 = the system's choice
  int bpp = 0;      // only for a current mode; 0 when not said

  bool same_size(int w, int h) const { return width == w && height == h; }
};

// {width, height, refresh}, and bpp when asked for (the current mode's form).
Json mode_to_json(const DisplayMode& mode, bool with_bpp = false);

struct ResolutionResult {
  bool ok = false;
  std::string message;
};

// Monitors are counted as the capture's monitor list counts them; a number
// past either end means the first or the last.

// Why this monitor's resolution cannot be changed, or "" when it can.
std::string resolution_unavailable(int index);
// The monitor's distinct sizes, each once at its highest refresh, largest
// first (equal areas: higher refresh first). Empty when none can be set.
std::vector<DisplayMode> list_modes(int index);
// The monitor's mode now, with bpp; none when it cannot be read.
std::optional<DisplayMode> current_mode(int index);
// The best mode for a wanted size: a mode of the right shape wins over one
// of nearly the right size; the earlier one on a tie. None for an empty list.
std::optional<DisplayMode> pick_closest(const std::vector<DisplayMode>& modes, int width,
                                        int height);
// Switches the monitor to a mode of that size; a size the monitor does not
// list is added with standard timings when `add_when_missing` and the driver
// accepts it.
ResolutionResult set_mode(int width, int height, int index, int refresh = 0,
                          bool add_when_missing = false);

// The saved-mode record, per monitor number; each change is saved at once.
// False when it could not be saved (logged).
bool remember_original(Settings& settings, int index, const DisplayMode& mode);
void forget_original(Settings& settings, int index);
ResolutionResult restore_saved(Settings& settings, int index);
// At start-up and at quitting: puts back every recorded mode; the numbers
// restored. A failed restore stays recorded for the next start.
std::vector<int> restore_all_saved(Settings& settings);

// One monitor's resolution as a session changes it: the mode it found
// stays the one to restore, however often it matches. Thread-safe.
class ResolutionManager {
 public:
  ResolutionManager(int index, Settings& settings);

  struct Match {
    bool ok = false;
    std::string message;
    std::optional<DisplayMode> mode;  // the mode chosen
  };
  // The listed mode of exactly that size; else, for a size within the
  // largest listed one, a new mode of exactly that size where the driver
  // allows it; else the closest listed mode.
  Match match(int width, int height);
  ResolutionResult restore();

  int monitor_index() const { return index_; }
  bool changed() const;

 private:
  const int index_;
  Settings& settings_;
  mutable std::mutex mutex_;
  std::optional<DisplayMode> original_;
  bool changed_ = false;
};

}  // namespace qvr
