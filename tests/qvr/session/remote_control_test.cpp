// The whole road of a call: two desks meet through a real server, the
// viewer asks for the host's screen, sees the host's X display in decoded
// frames, moves the host's pointer and types into the host's windows.
#include <gtest/gtest.h>

#include <QImage>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "qvr/base/picture.h"
#include "qvr/session/twofactor.h"
#include "qvr/session/viewer_session.h"
#include "support/desks.h"
#include "support/locker.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include "support/x11_recorder.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A host display, a real server and two desks registered with it.
class RemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    desks_ = std::make_unique<test::DeskPair>(server_, dir_.path());
  }

  // The viewer's session of a call both sides authorized.
  ViewerSession* call() {
    auto result = desks_->call();
    EXPECT_TRUE(result.authorized) << result.failure;
    if (!result.authorized || desks_->viewer().sessions().size() != 1u) return nullptr;
    return qobject_cast<ViewerSession*>(desks_->viewer().sessions().front());
  }

  test::Xvfb xvfb_{test::XvfbOptions{kWidth, kHeight, 24, {}}};
  test::StateFolders folders_;
  test::ServerProcess server_;
  test::TempDir dir_;
  std::unique_ptr<test::DeskPair> desks_;
};

TEST_F(RemoteControlTest, AViewerSeesTheHostsDisplayAndMovesItsPointer) {
  Picture orange(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = orange.row(y) + 3 * x;
      px[0] = 10, px[1] = 120, px[2] = 240;  // blue, green, red
    }
  test::draw_on_root(xvfb_.display(), 0, 0, orange);
  auto* viewer = call();
  ASSERT_NE(viewer, nullptr);

  QImage last;
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer,
                   [&](const QImage& picture) { last = picture; });
  ASSERT_TRUE(viewer->request_stream(0, 20, 80));
  ASSERT_TRUE(test::pump_until([&] { return !last.isNull(); }, 15s));
  EXPECT_EQ(last.size(), QSize(kWidth, kHeight));
  const QColor centre = last.pixelColor(kWidth / 2, kHeight / 2);
  EXPECT_NEAR(centre.red(), 240, 12);
  EXPECT_NEAR(centre.green(), 120, 12);
  EXPECT_NEAR(centre.blue(), 10, 12);

  ASSERT_TRUE(viewer->send_mouse(QStringLiteral("move"), 0.25, 0.75));
  test::Probe probe(xvfb_.display());
  std::pair<int, int> at;
  EXPECT_TRUE(test::pump_until(
      [&] {
        at = probe.pointer();
        return std::abs(at.first - kWidth / 4) <= 1 && std::abs(at.second - kHeight * 3 / 4) <= 1;
      },
      5s))
      << "pointer at " << at.first << "," << at.second;
  EXPECT_TRUE(desks_->hang_up());
}

// Keys typed on the viewer, a character of no key among them, reach a window
// on the host's display; a key still held when the call ends goes up.
TEST_F(RemoteControlTest, TypedTextReachesAHostWindowAndNothingStaysHeldAfterTheCall) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  test::RecordingWindow window(xvfb_.display());
  test::Probe probe(xvfb_.display());
  auto* viewer = call();
  ASSERT_NE(viewer, nullptr);
  // Input is mapped onto the monitor the stream shows.
  bool streaming = false;
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer,
                   [&](const QImage&) { streaming = true; });
  ASSERT_TRUE(viewer->request_stream(0, 20, 80, {}, QStringLiteral("jpeg")));
  ASSERT_TRUE(test::pump_until([&] { return streaming; }, 15s));

  const int vk_a = 0x41, sc_a = 0x1E, vk_lshift = 0xA0, sc_lshift = 0x2A;
  viewer->send_key(vk_a, sc_a, true);
  viewer->send_key(vk_a, sc_a, false);
  viewer->send_key(0, 0, true, QStringLiteral("\u00e9\u05e9"));
  viewer->send_key(0, 0, false);
  EXPECT_TRUE(test::pump_until([&] { return window.text() == "a\u00e9\u05e9"; }, 5s))
      << window.describe();

  viewer->send_key(vk_lshift, sc_lshift, true);
  ASSERT_TRUE(test::pump_until([&] { return !probe.keys_down().empty(); }, 5s));
  EXPECT_TRUE(desks_->hang_up());
  EXPECT_TRUE(test::pump_until([&] { return probe.keys_down().empty(); }, 5s))
      << probe.keys_down().size() << " key(s) still down";
}

// The usual X11 lock: a locker window on the host's own display. The stream
// goes on showing it (no locked notice: nothing is hidden from the viewer),
// and the password typed on the viewer's keyboard ends it: as keys, and as
// typed text, which goes through keycodes borrowed and remapped while the
// locker holds the keyboard (it must read the new mapping before each key).
TEST_F(RemoteControlTest, AViewerSeesTheLockerAndTypesPastIt) {
  if (const std::string why = test::ScreenLocker::unavailable_reason(); !why.empty())
    GTEST_SKIP() << why;
  test::TestAccount account;
  auto* viewer = call();
  ASSERT_NE(viewer, nullptr);
  QImage last;
  QStringList notices;
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer,
                   [&](const QImage& picture) { last = picture; });
  QObject::connect(viewer, &ViewerSession::stream_info, viewer, [&](const QVariantMap& info) {
    if (info.contains("notice")) notices << info.value("notice").toString();
  });
  ASSERT_TRUE(viewer->request_stream(0, 20, 80, {}, QStringLiteral("jpeg")));
  ASSERT_TRUE(test::pump_until([&] { return !last.isNull(); }, 15s));

  const auto locker_shown = [&] {
    const QColor c = last.pixelColor(5, 5);
    return std::abs(c.red() - 0xc0) <= 12 && std::abs(c.green() - 0x3a) <= 12 &&
           std::abs(c.blue() - 0x2b) <= 12;
  };
  const struct {
    const char* how;
    std::function<void()> type;
  } ways[] = {
      {"keys",
       [&] {
         for (const int vk : test::virtual_keys(account.password() + "\r")) {
           viewer->send_key(vk, 0, true);
           viewer->send_key(vk, 0, false);
         }
       }},
      {"typed text",
       [&] {
         viewer->send_key(0, 0, true, QString::fromStdString(account.password()));
         viewer->send_key(0x0D, 0, true);
         viewer->send_key(0x0D, 0, false);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    test::ScreenLocker locker(account, xvfb_.display(), "c03a2b");
    ASSERT_TRUE(test::pump_until(locker_shown, 20s)) << "the stream does not show the locker";
    way.type();
    // Its own word that the password was right, or its end. Now and then
    // i3lock lingers after saying so (a child of its own still running); it
    // is then ended here, as that is past what this test is about.
    const auto accepted = [&] {
      return !locker.running_now() ||
             locker.said().find("successfully authenticated") != std::string::npos;
    };
    ASSERT_TRUE(test::pump_until(accepted, 20s)) << "the locker did not take the password:\n"
                                                 << locker.said();
    if (!test::pump_until([&] { return !locker.running_now(); }, 5s)) locker.end();
    EXPECT_TRUE(test::pump_until([&] { return !locker_shown(); }, 15s));
  }
  EXPECT_TRUE(notices.isEmpty()) << notices.join(" / ").toStdString();
  EXPECT_TRUE(desks_->hang_up());
}

// A caller let in by rule still needs the code of the moment: wrong codes are
// refused (three end the call), the right one opens it, and a code that
// opened one call opens no other.
TEST_F(RemoteControlTest, AnUnattendedCallOpensWithTheRightCodeOnly) {
  test::DeskPair& desks = *desks_;
  const std::string secret = twofactor::generate_secret();
  const char* password = "correct horse battery";
  desks.host_settings().update({{"allow_unattended", true},
                                {"unattended_password", password},
                                {"require_totp_unattended", true},
                                {"totp_secret", secret},
                                {"allowed_ids", Json::array({"800900100"})}});
  std::string wrong;
  for (std::uint64_t step = static_cast<std::uint64_t>(std::time(nullptr)) / 30 + 10; wrong.empty();
       ++step) {
    const std::string code = twofactor::code_at(secret, step);
    if (!twofactor::verify(secret, code)) wrong = code;
  }
  std::string spent;  // the code that opened the last call

  struct Case {
    const char* what;
    std::vector<std::string> codes;  // "wrong", "right" or "spent"
    std::vector<const char*> results;
    bool opens;
  };
  // One caller throughout: three wrong codes pause it, so they come last.
  const Case cases[] = {
      {"wrong, then right", {"wrong", "right"}, {"that code is not correct", "ok"}, true},
      {"the code that opened the last call", {"spent"}, {"that code is not correct"}, false},
      {"three wrong",
       {"wrong", "wrong", "wrong"},
       {"that code is not correct", "that code is not correct", "too many incorrect codes"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerSession* viewer = nullptr;
    bool asked = false, authorized = false, ended = false;
    std::vector<std::pair<bool, QString>> results;
    auto started = QObject::connect(
        &desks.viewer(), &ConnectionManager::session_started, &desks.viewer(),
        [&](PeerSession* session) {
          viewer = qobject_cast<ViewerSession*>(session);
          QObject::connect(viewer, &ViewerSession::totp_required, viewer, [&] { asked = true; });
          QObject::connect(viewer, &ViewerSession::totp_result, viewer,
                           [&](bool ok, const QString& text) { results.emplace_back(ok, text); });
          QObject::connect(viewer, &PeerSession::authorized, viewer, [&] { authorized = true; });
          QObject::connect(viewer, &PeerSession::disconnected, &desks.viewer(),
                           [&] { ended = true; });
        });
    desks.viewer().connect_to(QStringLiteral("500600700"), QString::fromUtf8(password));
    ASSERT_TRUE(test::pump_until([&] { return asked; }, 30s)) << "no code was asked for";
    EXPECT_TRUE(desks.host().sessions().size() == 1u);
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      std::string code = c.codes[i] == "wrong" ? wrong : c.codes[i] == "spent" ? spent : "";
      if (c.codes[i] == "right") code = spent = twofactor::current_code(secret);
      viewer->send_totp_code(QString::fromStdString(code));
      ASSERT_TRUE(test::pump_until([&] { return results.size() > i; }, 10s));
      const bool ok = std::string(c.results[i]) == "ok";
      EXPECT_EQ(results[i].first, ok);
      if (!ok) {
        EXPECT_EQ(results[i].second.toStdString(), c.results[i]);
      }
    }
    if (c.opens) {
      EXPECT_TRUE(test::pump_until([&] { return authorized; }, 10s));
    } else if (c.codes.size() == 3) {
      EXPECT_TRUE(test::pump_until([&] { return ended; }, 10s));
      EXPECT_FALSE(authorized);
    } else {
      EXPECT_FALSE(authorized);
    }
    QObject::disconnect(started);
    EXPECT_TRUE(desks.hang_up());
  }
}

}  // namespace
}  // namespace qvr
