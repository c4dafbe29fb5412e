// Starting with the desktop session: one XDG autostart entry that launches
// the program hidden in the tray.
#pragma once

#include <filesystem>
#include <string>

namespace qvr::autostart {

inline constexpr const char* LAUNCHER_NAME = "quelvar.desktop";

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::filesystem::path startup_dir();
// The running executable has a path a launcher can name.
bool available();
bool is_enabled();
// Throws std::runtime_error when not available, filesystem errors otherwise.
void enable();
void disable();
// The entry's text for an executable path.
std::string launcher_text(const std::filesystem::path& executable);

}  // namespace qvr::autostart
