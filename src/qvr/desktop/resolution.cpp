/*
 * Queries and switches a monitor's display mode through the platform layer, and keeps a settings
 * record of the mode to put back. Free functions turn a monitor number into an output name with
 * output_of, list and rank that output's modes, and pick the closest one to a wanted size. The
 * record functions each copy the JSON object under SAVED_MODE_KEY, edit it, write it back and save
 * it while holding record_mutex. ResolutionManager reads the current mode when it is built and
 * records it before its first change. Its restore sets that mode back, clears the record and drops
 * added modes, while restore_all_saved replays every recorded number at start.
 */
#include "qvr/desktop/resolution.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/platform/display_modes.h"
#include "qvr/platform/screen.h"

namespace qvr {
namespace {

const Logger logger("qvr.display");

// The record is copied, changed and written back; two sessions must not
// interleave that.
std::mutex record_mutex;

// The output behind a monitor number, "" (the primary) when the list is empty.
std::string output_of(int index) {
  const std::vector<Monitor> monitors = platform::list_screen_monitors();
  if (monitors.empty()) return "";
  const int last = static_cast<int>(monitors.size()) - 1;
  // The number is clamped into the list, so with two monitors 5 gives the second one's device and
  // -1 gives the first one's.
  return monitors[static_cast<std::size_t>(std::clamp(index, 0, last))].device;
}

// bpp stays 0 here; current_mode fills it in afterwards.
DisplayMode from_output(const platform::OutputMode& m) { return {m.width, m.height, m.refresh, 0}; }

// A number from the record; `fallback` when missing or not a whole number.
int record_int(const Json& record, const char* key, int fallback = 0) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // NaN or infinity gives the fallback. Other values are clamped to ±1e6 so the int cast cannot
  // overflow, and the cast cuts a fraction toward zero (1920.7 gives 1920). A string such as
  // "1920" is not a number and gives the fallback.
  if (!std::isfinite(v)) return fallback;
  return static_cast<int>(std::clamp(v, -1e6, 1e6));
}

// Takes an output name rather than a number, so restore_saved can aim at the device named in the
// record even after the numbering moved.
ResolutionResult set_mode_on(const std::string& output, int width, int height, int refresh,
                             bool add_when_missing) {
  const platform::ModeChange change =
      platform::set_output_mode(output, {width, height, refresh}, add_when_missing);
  return {change.ok, change.message};
}

}  // namespace

// Json keeps insertion order, so the keys always come out as width, height, refresh, then bpp.
Json mode_to_json(const DisplayMode& mode, bool with_bpp) {
  Json out{{"width", mode.width}, {"height", mode.height}, {"refresh", mode.refresh}};
  if (with_bpp) out["bpp"] = mode.bpp;
  return out;
}

std::string resolution_unavailable(int index) {
  return platform::output_modes_unavailable(output_of(index));
}

std::vector<DisplayMode> list_modes(int index) {
  std::vector<DisplayMode> modes;
  for (const platform::OutputMode& m : platform::output_modes(output_of(index))) {
    // Sizes with a zero or negative side are skipped before any merging.
    if (m.width <= 0 || m.height <= 0) continue;
    auto same = std::find_if(modes.begin(), modes.end(),
                             [&](const DisplayMode& d) { return d.same_size(m.width, m.height); });
    // A size seen again only raises the kept entry's refresh: 1920x1080 at 60 and at 144 leave one
    // entry at 144.
    if (same == modes.end()) {
      modes.push_back(from_output(m));
    } else if (m.refresh > same->refresh) {
      same->refresh = m.refresh;
    }
  }
  std::stable_sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
    // Areas are computed in long long so a large width times height cannot overflow int. 1920x1080
    // (2073600) sorts before 1680x1050 (1764000); equal areas of different shapes, such as
    // 1600x900 and 1200x1200, fall back to refresh order.
    const long long area_a = 1LL * a.width * a.height, area_b = 1LL * b.width * b.height;
    if (area_a != area_b) return area_a > area_b;
    return a.refresh > b.refresh;
  });
  return modes;
}

std::optional<DisplayMode> current_mode(int index) {
  const auto now = platform::output_current_mode(output_of(index));
  if (!now) return std::nullopt;
  DisplayMode mode = from_output(*now);
  // The depth comes from a screen-wide call that takes no output.
  mode.bpp = platform::screen_bits_per_pixel();
  return mode;
}

std::optional<DisplayMode> pick_closest(const std::vector<DisplayMode>& modes, int width,
                                        int height) {
  // std::max(1, height) keeps a zero height from dividing by zero, here and for every listed mode.
  const double aspect = static_cast<double>(width) / std::max(1, height);
  std::optional<DisplayMode> best;
  double best_score = 0;
  for (const DisplayMode& m : modes) {
    // Aspect difference is weighted by 4000 against plain pixel distance. Wanting 1280x720,
    // 1366x768 scores about 3.5 + 86 + 48 ≈ 137, while 1280x1024 scores about 2111 + 0 + 304 ≈
    // 2415, so the right shape wins.
    const double score =
        std::abs(static_cast<double>(m.width) / std::max(1, m.height) - aspect) * 4000 +
        std::abs(m.width - width) + std::abs(m.height - height);
    // Strict < keeps the earlier mode on an equal score.
    if (!best || score < best_score) {
      best = m;
      best_score = score;
    }
  }
  return best;
}

ResolutionResult set_mode(int width, int height, int index, int refresh, bool add_when_missing) {
  // The number is resolved to an output at each call, so a change in the monitor list between
  // calls can move it.
  return set_mode_on(output_of(index), width, height, refresh, add_when_missing);
}

// -- The saved-mode record ------------------------------------------------------

bool remember_original(Settings& settings, int index, const DisplayMode& mode) try {
  // The lock covers the whole read, edit, write and save, so two sessions cannot each write back a
  // copy lacking the other's entry.
  std::lock_guard lock(record_mutex);
  Json record = settings.get(SAVED_MODE_KEY, Json::object());
  // A record that is not an object is replaced by an empty one, and whatever it held is lost.
  if (!record.is_object()) record = Json::object();
  // The output's name too: by the next start the numbering may have moved.
  Json entry = mode_to_json(mode);
  entry["device"] = output_of(index);
  // The key is the number in decimal (monitor 0 gives "0"), and it overwrites any entry already
  // there for that number.
  record[std::to_string(index)] = std::move(entry);
  settings.set(SAVED_MODE_KEY, std::move(record));
  // Saved at once, so the record is on disk before match changes anything.
  settings.save();
  return true;
} catch (const std::exception&) {
  // Any std::exception from get, set or save lands here; match then refuses to change the mode.
  logger.exception(Level::error, std::current_exception(), "could not save the mode to restore");
  return false;
}

void forget_original(Settings& settings, int index) try {
  std::lock_guard lock(record_mutex);
  Json record = settings.get(SAVED_MODE_KEY, Json::object());
  if (!record.is_object()) record = Json::object();
  // Erasing a key that is not there changes nothing, but the record is still written and saved.
  record.erase(std::to_string(index));
  settings.set(SAVED_MODE_KEY, std::move(record));
  settings.save();
} catch (const std::exception&) {
  // Left recorded, the mode is set once more at the next start: harmless.
  logger.exception(Level::warning, std::current_exception(), "could not clear a restored mode");
}

ResolutionResult restore_saved(Settings& settings, int index) {
  Json entry;
  {
    // The entry is copied and the lock released before the mode is set, because forget_original
    // below takes the same non-recursive mutex.
    std::lock_guard lock(record_mutex);
    const Json record = settings.get(SAVED_MODE_KEY, Json::object());
    if (record.is_object()) {
      auto it = record.find(std::to_string(index));
      if (it != record.end() && it->is_object()) entry = *it;
    }
  }
  if (!entry.is_object()) return {false, "nothing was recorded to restore"};
  std::string output;
  // A missing or non-string device leaves the output empty, which falls through to the numbered
  // output.
  if (auto it = entry.find("device"); it != entry.end() && it->is_string()) output = *it;
  // Only an output that is still there; else whatever carries that number now.
  if (!output.empty() && !platform::output_modes_unavailable(output).empty()) output.clear();
  if (output.empty()) output = output_of(index);
  // A missing width, height or refresh is passed on as 0.
  const ResolutionResult result =
      set_mode_on(output, record_int(entry, "width"), record_int(entry, "height"),
                  record_int(entry, "refresh"), false);
  // On failure the entry stays recorded and is tried again at the next start.
  if (result.ok) {
    forget_original(settings, index);
    platform::drop_added_modes();
  }
  return result;
}

std::vector<int> restore_all_saved(Settings& settings) {
  std::vector<int> indices;
  {
    // Keys are collected under the lock and restored after it is released, since restore_saved
    // locks record_mutex itself.
    std::lock_guard lock(record_mutex);
    const Json record = settings.get(SAVED_MODE_KEY, Json::object());
    if (!record.is_object()) return {};
    for (const auto& [key, value] : record.items()) {
      // Only keys of one to six digits pass, so std::stoi cannot throw or overflow: "12" is
      // restored, while "-1", "abc" and "1234567" are skipped.
      if (key.empty() || key.size() > 6 ||
          !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      indices.push_back(std::stoi(key));
    }
  }
  std::vector<int> restored;
  for (int index : indices) {
    // Each number is restored on its own; a failure is logged and does not stop the rest.
    const ResolutionResult result = restore_saved(settings, index);
    if (result.ok) {
      restored.push_back(index);
    } else {
      logger.warning("could not restore the resolution of monitor %d: %s", index,
                     result.message.c_str());
    }
  }
  return restored;
}

// -- ResolutionManager -----------------------------------------------------------

ResolutionManager::ResolutionManager(int index, Settings& settings)
    : index_(index), settings_(settings), original_(current_mode(index)) {}

bool ResolutionManager::changed() const {
  // The same mutex as match and restore, so a reader never sees changed_ halfway through either.
  std::lock_guard lock(mutex_);
  return changed_;
}

ResolutionManager::Match ResolutionManager::match(int width, int height) {
  // Held for the whole call, which serialises match with restore and changed on this manager.
  std::lock_guard lock(mutex_);
  const std::vector<DisplayMode> modes = list_modes(index_);
  // The platform's reason is preferred; the generic text is used only when it gives none.
  if (modes.empty()) {
    const std::string why = resolution_unavailable(index_);
    return {false, why.empty() ? "no display modes reported" : why, std::nullopt};
  }
  // Nothing changes that could not be put back.
  if (!original_) return {false, "could not read the current display mode", std::nullopt};

  const auto listed = std::find_if(
      modes.begin(), modes.end(), [&](const DisplayMode& m) { return m.same_size(width, height); });
  // A size beyond every listed mode is beyond what the monitor was said to
  // show: only listed modes there.
  const bool may_add = std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    // A new mode is offered only when some listed mode is at least as wide and as tall as the
    // wanted size.
    return m.width >= width && m.height >= height;
  });
  // Order of attempts: with 1920x1080 and 1280x720 listed, wanting 1600x900 first tries an added
  // 1600x900 at 60 Hz, then the closest listed mode. Wanting 2560x1440 tries only the closest
  // listed mode.
  std::vector<std::pair<DisplayMode, bool>> tries;  // mode, added when missing
  if (listed != modes.end()) {
    tries.push_back({*listed, false});
  } else {
    if (may_add) tries.push_back({DisplayMode{width, height, 60, 0}, true});
    // The dereference holds because modes was checked non-empty above.
    tries.push_back({*pick_closest(modes, width, height), false});
  }

  ResolutionResult result;
  DisplayMode chosen;
  for (const auto& [mode, add] : tries) {
    chosen = mode;
    const auto now = current_mode(index_);
    // Already at the size: reported as success without touching changed_ or the record.
    if (now && now->same_size(mode.width, mode.height)) {
      return {true, "already at that resolution", mode};
    }
    // Written before the change: a crash right after it is undone at the next start.
    if (!changed_ && !remember_original(settings_, index_, *original_)) {
      return {false, "could not save the mode to restore", std::nullopt};
    }
    // Each try is only the size and refresh; `add` is true just for the added exact-size mode.
    result = set_mode(mode.width, mode.height, index_, mode.refresh, add);
    if (result.ok) break;
    // Before the first successful change, a failed try also clears the record, so no entry is left
    // for a mode that never changed. The next try writes it again.
    if (!changed_) forget_original(settings_, index_);
    logger.info("the mode %dx%d was not taken: %s", mode.width, mode.height,
                result.message.c_str());
  }
  // original_ is never replaced, so after several matches restore still goes back to the mode read
  // at construction.
  if (result.ok) changed_ = true;
  // On failure, chosen is the last mode tried.
  return {result.ok, result.message, chosen};
}

ResolutionResult ResolutionManager::restore() {
  std::lock_guard lock(mutex_);
  // With no change made, or no original known, this reports success without touching the screen.
  if (!changed_ || !original_) return {true, "nothing to restore"};
  const ResolutionResult result =
      set_mode(original_->width, original_->height, index_, original_->refresh, false);
  // Only a successful restore clears changed_, the record and the added modes; a failure leaves
  // all three for another attempt or the next start.
  if (result.ok) {
    changed_ = false;
    forget_original(settings_, index_);
    platform::drop_added_modes();
  }
  return result;
}

}  // namespace qvr
