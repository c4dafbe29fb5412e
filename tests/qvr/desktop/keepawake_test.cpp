// Keeping the machine awake through the login manager, against a stand-in
// of its D-Bus service on a private bus: the lock is taken once, held while
// wanted and gone once let go of, however the blocker ends.
#include "qvr/desktop/keepawake.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/desktop_bus.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

class KeepAwakeBusTest : public test::DesktopBusTest {
 protected:
  QStringList held() { return bus_->held_inhibitors(); }
  // No display here: the machine's hold alone is what the bus sees.
  test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
};

TEST_F(KeepAwakeBusTest, OneInhibitorHeldUntilStoppedOrDestroyed) {
  const QStringList one{QStringLiteral("idle:sleep")};
  {
    SleepBlocker blocker;
    blocker.stop();  // nothing started: nothing happens
    EXPECT_TRUE(held().isEmpty());
    ASSERT_TRUE(blocker.start(true));
    EXPECT_EQ(held(), one);
    // A second start replaces the first rather than adding a lock.
    ASSERT_TRUE(blocker.start(false));
    EXPECT_FALSE(blocker.display_on());
    EXPECT_EQ(held(), one);
    blocker.stop();
    EXPECT_FALSE(blocker.active());
    EXPECT_TRUE(held().isEmpty());
    ASSERT_TRUE(blocker.start(true));
    EXPECT_EQ(held(), one);
  }
  EXPECT_TRUE(held().isEmpty()) << "the lock goes with the blocker";

  // Without a login manager nothing can be held, and start says so.
  bus_->control("DropLogind");
  SleepBlocker blocker;
  EXPECT_FALSE(blocker.start(true));
  EXPECT_FALSE(blocker.active());
}

}  // namespace
}  // namespace qvr
