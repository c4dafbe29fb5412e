/*
 * Creates and deletes a throw-away system account with useradd, chpasswd and userdel, turns
 * password text into key codes, and starts i3lock as that account under setpriv on a given
 * display.
 */
#include "support/locker.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qvr::test {

std::string TestAccount::unavailable_reason() {
  if (geteuid() != 0) return "creating a local test account needs root";
  if (!std::filesystem::exists("/usr/sbin/useradd")) return "useradd is not installed";
  return {};
}

TestAccount::TestAccount()
    : name_("qvrlock" + std::to_string(getpid())), password_("trail4of7owls") {
  auto made = run_process("/usr/sbin/useradd", {"-M", "-r", "-s", "/usr/sbin/nologin", name_});
  if (made.exit_code != 0) throw std::runtime_error("useradd failed: " + made.err);
  // chpasswd reads its one line from standard input.
  auto set = run_process("/bin/sh", {"-c", "printf '%s:%s\\n' \"$1\" \"$2\" | /usr/sbin/chpasswd",
                                     "sh", name_, password_});
  // The account is deleted again before throwing, so a failed setup leaves none behind.
  const passwd* entry = getpwnam(name_.c_str());
  if (set.exit_code != 0 || entry == nullptr) {
    run_process("/usr/sbin/userdel", {name_});
    throw std::runtime_error("chpasswd failed: " + set.err);
  }
  uid_ = entry->pw_uid;
}

TestAccount::~TestAccount() { run_process("/usr/sbin/userdel", {name_}); }

std::vector<int> virtual_keys(const std::string& text) {
  std::vector<int> keys;
  for (const char c : text) {
    // Other characters, upper-case letters included, are skipped: "ab1\r" gives 0x41, 0x42, 0x31,
    // 0x0D.
    if (c >= 'a' && c <= 'z') keys.push_back(0x41 + (c - 'a'));
    if (c >= '0' && c <= '9') keys.push_back(0x30 + (c - '0'));
    if (c == '\r') keys.push_back(0x0D);
  }
  return keys;
}

std::string ScreenLocker::unavailable_reason() {
  if (!std::filesystem::exists("/usr/bin/i3lock")) return "i3lock is not installed";
  if (!std::filesystem::exists("/usr/bin/setpriv")) return "setpriv is not installed";
  return TestAccount::unavailable_reason();
}

// setpriv takes on the account's user, group and supplementary groups before starting i3lock; -n
// keeps i3lock in the foreground, so the process ends when it unlocks.
ScreenLocker::ScreenLocker(const TestAccount& account, const std::string& display,
                           const std::string& rgb)
    : process_(std::make_unique<BackgroundProcess>(
          "/usr/bin/setpriv",
          std::vector<std::string>{"--reuid=" + account.name(), "--regid=" + account.name(),
                                   "--init-groups", "/usr/bin/i3lock", "-n", "--debug", "-c", rgb},
          std::map<std::string, std::string>{{"DISPLAY", display}})) {}

}  // namespace qvr::test
