// The lock state as the host reads it: a real locker on a private X display,
// typed past with injected keys; and the login manager and the screen saver
// through a stand-in of their D-Bus services on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "qvr/desktop/inputinject.h"
#include "qvr/desktop/lockstate.h"
#include "support/locker.h"
#include "support/desktop_bus.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(IsLockedDesktop, OnlyTheDefaultDesktopInAnyCaseIsUnlocked) {
  struct Case {
    const char* name;
    bool locked;
  } cases[] = {{"Default", false}, {"DEFAULT", false}, {"default", false}, {"locker", true},
               {"Winlogon", true}, {"", true},         {"Defaults", true}};
  for (const auto& c : cases) EXPECT_EQ(is_locked_desktop(c.name), c.locked) << c.name;
}

// A source whose answers the test sets.
struct Scripted {
  std::optional<platform::LockReading> reading = platform::LockReading{};
  int opened = 0;
};

class ScriptedSource : public platform::LockSource {
 public:
  ScriptedSource(const char* name, Scripted& script) : name_(name), script_(script) {}
  const char* name() const override { return name_; }
  std::optional<platform::LockReading> read() override { return script_.reading; }

 private:
  const char* name_;
  Scripted& script_;
};

DesktopLock::Opener opener(const char* name, Scripted& script, bool present = true) {
  return [name, &script, present]() -> std::unique_ptr<platform::LockSource> {
    ++script.opened;
    // Like the platform's own openers: a source that does not answer does not open.
    if (!present || !script.reading) return nullptr;
    return std::make_unique<ScriptedSource>(name, script);
  };
}

// The policy over its sources: the first that opens is asked, the locker's
// grab adds what the session service does not know, and a source that stops
// answering gives way.
TEST(DesktopLockPolicy, PrefersTheSessionServiceAndFallsBackWhenItStopsAnswering) {
  Scripted logind, saver, grab;
  DesktopLock lock({opener("logind", logind), opener("screensaver", saver)},
                   opener("keyboard grab", grab));
  EXPECT_FALSE(lock.state().locked);
  EXPECT_EQ(saver.opened, 0) << "the first source that opens is the one used";

  std::this_thread::sleep_for(DesktopLock::REFRESH);
  logind.reading = platform::LockReading{false, false};
  const DesktopState away = lock.state();
  EXPECT_FALSE(away.here);
  EXPECT_EQ(away.name(), "");

  std::this_thread::sleep_for(DesktopLock::REFRESH);
  logind.reading = platform::LockReading{};
  grab.reading = platform::LockReading{true, true};
  DesktopState state = lock.state();
  EXPECT_TRUE(state.locked) << "a locker logind was not told about";
  EXPECT_EQ(state.source, "keyboard grab");
  EXPECT_EQ(state.name(), DESKTOP_LOCKER);

  grab.reading = platform::LockReading{};
  logind.reading.reset();
  saver.reading = platform::LockReading{true, true};
  ASSERT_TRUE(wait_until([&] { return lock.state().source == "screensaver"; }));
  EXPECT_TRUE(lock.state().locked);
}

class LockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::ScreenLocker::unavailable_reason(); !why.empty())
      GTEST_SKIP() << why;
    account_ = std::make_unique<test::TestAccount>();
  }
  test::Xvfb xvfb_;
  std::unique_ptr<test::TestAccount> account_;
};

// The usual X11 case: the locker is a window on the session's own display.
// It is seen by its grab, the session's display stays the one in front, and
// the password typed through the injector ends it.
TEST_F(LockerTest, ALockerOnThisDisplayIsSeenAndTypedPast) {
  DesktopLock lock({}, platform::open_grab_lock_source);
  EXPECT_FALSE(lock.state().locked);

  test::ScreenLocker locker(*account_, xvfb_.display());
  ASSERT_TRUE(wait_until([&] { return lock.state().locked; }));
  const DesktopState state = lock.state();
  EXPECT_TRUE(state.here);
  EXPECT_EQ(state.name(), DESKTOP_LOCKER);

  InputInjector injector;
  ASSERT_TRUE(injector.available());
  // By key, as a keyboard types: the locker reads keys through its own copy
  // of the keymap.
  for (const int vk : test::virtual_keys(account_->password() + "\r")) {
    injector.key(vk, 0, true);
    injector.key(vk, 0, false);
  }
  EXPECT_TRUE(locker.wait_for_unlock()) << "the locker did not accept:\n" << locker.said();
  EXPECT_TRUE(wait_until([&] { return !lock.state().locked; }));
}

// The login manager's record of this session and the screen saver, through
// a stand-in of both services on a private bus (run under dbus-run-session).
class SessionBusTest : public test::DesktopBusTest {
 protected:
  void control(const char* method, const QVariantList& args = {}) { bus_->control(method, args); }
};

TEST_F(SessionBusTest, LogindTellsLockAndUserSwitchThenTheScreenSaverTakesOver) {
  // No display: only the bus sources speak.
  DesktopLock lock({platform::open_logind_lock_source, platform::open_screensaver_lock_source},
                   nullptr);
  EXPECT_EQ(lock.state().source, "logind");
  EXPECT_FALSE(lock.state().locked);

  control("SetLockedHint", {true});
  ASSERT_TRUE(wait_until([&] { return lock.state().locked; }));
  EXPECT_TRUE(lock.state().here);

  control("SetSessionActive", {false});
  ASSERT_TRUE(wait_until([&] { return !lock.state().here; }));
  EXPECT_EQ(lock.state().name(), "");

  control("SetSessionActive", {true});
  control("SetLockedHint", {false});
  ASSERT_TRUE(wait_until([&] { return lock.state().here && !lock.state().locked; }));

  control("SetScreenSaver", {true});
  control("DropLogind");
  ASSERT_TRUE(wait_until([&] { return lock.state().source == "screensaver"; }, 30s));
  EXPECT_TRUE(lock.state().locked);
  control("SetScreenSaver", {false});
  EXPECT_TRUE(wait_until([&] { return !lock.state().locked; }));
}

}  // namespace
}  // namespace qvr
