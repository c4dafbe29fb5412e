/*
 * Manages one XDG autostart entry for this program. enable() writes a launcher that names the
 * running executable, found through /proc/self/exe, with --minimized; disable() deletes it.
 * is_enabled() only checks that the file exists, not what it contains.
 */
#include "qvr/data/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "qvr/base/atomicfile.h"

namespace qvr::autostart {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read, or whose target no longer exists, counts as no executable a
  // launcher could name.
  if (ec || exe.empty() || !fs::exists(exe, ec)) return std::nullopt;
  return exe;
}

// A desktop entry's Exec argument: quoted, with the characters that are
// special inside quotes escaped, and % doubled for the field codes.
std::string exec_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Two backslashes go before each such character and % is doubled, so a$b becomes "a\\$b" and
    // 50% becomes "50%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

fs::path startup_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  // With neither variable set, the folder is relative to the working folder: ./.config/autostart.
  return fs::path(home && *home ? home : ".") / ".config" / "autostart";
}

bool available() { return executable().has_value(); }

bool is_enabled() { return fs::exists(startup_dir() / LAUNCHER_NAME); }

std::string launcher_text(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quelvar\n"
         "Comment=Created by Quelvar (Settings > Start when I sign in). Safe to delete.\n"
         "Exec=" + exec_quote(exe.string()) + " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void enable() {
  auto exe = executable();
  if (!exe) throw std::runtime_error("autostart is only supported for the installed application");
  write_text(startup_dir() / LAUNCHER_NAME, launcher_text(*exe),
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read);
}

// A missing file is not an error here; any other failure to remove it throws.
void disable() { fs::remove(startup_dir() / LAUNCHER_NAME); }

}  // namespace qvr::autostart
