#include "qvr/data/wakeup.h"

#include <gtest/gtest.h>

#include "qvr/data/autostart.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

TEST(WakeupTest, MacAddressesAndPackets) {
  for (const char* spelling : {"00-11-22-33-44-55", "00:11:22:33:44:55", "001122334455"})
    EXPECT_EQ(normalise_mac(spelling), "00:11:22:33:44:55");
  EXPECT_EQ(normalise_mac("aa:bb:cc:dd:ee:ff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_FALSE(normalise_mac("00-11-22-33-44"));
  std::string packet = build_magic_packet("00:11:22:33:44:55");
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xFF'));
  EXPECT_EQ(packet.substr(96), std::string("\x00\x11\x22\x33\x44\x55", 6));
  EXPECT_THROW(build_magic_packet("zz"), std::invalid_argument);
  for (const auto& mac : local_mac_addresses()) EXPECT_EQ(normalise_mac(mac), mac);

  // One datagram to each port; a bad MAC fails before anything goes out, a
  // bad destination sends nothing and says so by the count.
  EXPECT_EQ(send_magic_packet("00-11-22-33-44-55", "127.0.0.1"), 2);
  EXPECT_THROW(send_magic_packet("zz", "127.0.0.1"), std::invalid_argument);
  EXPECT_EQ(send_magic_packet("00:11:22:33:44:55", "no.such.address"), 0);
}

TEST(AutostartTest, OneEntryThatStartsHiddenAndGoesAway) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  ASSERT_TRUE(autostart::available());
  EXPECT_FALSE(autostart::is_enabled());
  autostart::enable();
  autostart::enable();
  EXPECT_TRUE(autostart::is_enabled());
  std::string text = test::read_file(dir / "autostart" / "quelvar.desktop");
  EXPECT_NE(text.find(" --minimized\n"), std::string::npos);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "autostart")) ++entries;
  EXPECT_EQ(entries, 1u);
  autostart::disable();
  autostart::disable();
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_EQ(autostart::launcher_text("/opt/my $app/quel\"var%"),
            autostart::launcher_text("/x").replace(
                autostart::launcher_text("/x").find("\"/x\""), 4,
                "\"/opt/my \\\\$app/quel\\\\\"var%%\""));
}

}  // namespace
}  // namespace qvr
