// A real screen locker for tests: i3lock, run as a throw-away local account
// with a known password, so that typing that password ends it the way a
// person at the keyboard would. Creating the account needs root; without it
// (or without i3lock) the fixture says why and the test skips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qvr::test {

class TestAccount {
 public:
  // Why no account can be made here, "" when one can.
  static std::string unavailable_reason();
  TestAccount();  // throws std::runtime_error when useradd or chpasswd fail
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  unsigned uid() const { return uid_; }

 private:
  std::string name_;
  std::string password_;
  unsigned uid_ = 0;
};

// Windows virtual-key codes of lower-case letters, digits and "\r" (Return),
// the only characters test passwords use.
std::vector<int> virtual_keys(const std::string& text);

class ScreenLocker {
 public:
  // Why no locker can run here, "" when it can.
  static std::string unavailable_reason();
  // Locks `display` as the account, painting the screen in `rgb` (six hex digits).
  ScreenLocker(const TestAccount& account, const std::string& display,
               const std::string& rgb = "2a6f97");
  // Waits for the locker to end (its password accepted); false on time-out.
  bool wait_for_unlock() { return process_->wait_for_exit(20000); }
  // Whether it still runs, for a test that pumps the Qt event loop itself.
  bool running_now() { return !process_->wait_for_exit(0); }
  // Ends it, as someone killing it would.
  void end() { process_->terminate(); }
  // What the locker said (it runs with --debug: every key it took), for a
  // failure message.
  std::string said() { return process_->stderr_text(); }

 private:
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace qvr::test
