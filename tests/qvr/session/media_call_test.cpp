// The host's microphone and camera reach a viewer over a real call: the host
// is a quelvar-peer process whose "person at the machine" answers consent
// questions one way; the viewer is a connection manager in this process. A
// PulseAudio server of the test's own gives the host a tone to capture and
// the viewer a sink to play into, which the test records.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>

#include "qvr/session/viewer_session.h"
#include "support/desks.h"
#include "support/media_call.h"
#include "support/pulse.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

constexpr const char* TWO_COLOURS =
    "color=c=red:s=1280x720:r=30 [a]; color=c=blue:s=640x720:r=30 [b]; "
    "[a][b] overlay=x=640, realtime [out0]";

class MediaCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.ok()) << pulse_.log();
    // The viewer plays through this process's own sound output.
    for (const auto& [key, value] : pulse_.env())
      env_.push_back(std::make_unique<test::ScopedEnv>(key, value));
    ASSERT_TRUE(server_.start());
    call_ = std::make_unique<test::MediaCall>(server_, dir_.path());
    call_->on_picture = [this](const QImage& image) { pictures_.push_back(image); };
  }
  void TearDown() override { call_.reset(); }

  // A call to a host with these settings, consent answer, camera graph and
  // sound server.
  ViewerSession* call(const Json& settings, const char* consent, const std::string& camera = {},
                      const test::PulseServer* pulse = nullptr) {
    std::map<std::string, std::string> env = (pulse ? *pulse : pulse_).env();
    env["QVR_TEST_CAMERA"] = camera;
    EXPECT_TRUE(call_->start_host(settings, consent, env)) << call_->host().stderr_text();
    ViewerSession* viewer = call_->call();
    EXPECT_TRUE(viewer) << call_->host().stderr_text();
    return viewer;
  }

  void pump(std::chrono::milliseconds time) { test::pump_until([] { return false; }, time); }

  test::StateFolders folders_;
  test::TempDir dir_;
  test::PulseServer pulse_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  test::ServerProcess server_;
  std::unique_ptr<test::MediaCall> call_;
  std::vector<QImage> pictures_;
};

// The host's tone is heard at the viewer's output with its pitch; after
// stopping, the output is silent.
TEST_F(MediaCallTest, TheHostsToneIsPlayedAtTheViewerUntilStopped) {
  ViewerSession* viewer = call({{"allow_audio", true}}, "yes");
  ASSERT_TRUE(viewer);
  viewer->request_audio();
  auto info = call_->audio_info(0);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->contains("error")) << info->value("error").toString().toStdString();
  EXPECT_EQ(info->value("sample_rate").toInt(), 48000);
  EXPECT_EQ(info->value("channels").toInt(), 2);
  EXPECT_EQ(info->value("codec").toString(), "opus");
  EXPECT_TRUE(call_->host().wait_for("media_consent_requested", 5s));

  pump(300ms);
  const std::vector<std::int16_t> heard = pulse_.record(1.0);
  EXPECT_NEAR(test::dominant_hz(heard), 440, 15) << "rms " << test::rms(heard);

  viewer->stop_audio();
  pump(300ms);
  EXPECT_LT(test::rms(pulse_.record(0.5)), 50);
}

// The camera's picture arrives decoded, its two colours where they belong
// within what the codec loses; stopping stops the pictures.
TEST_F(MediaCallTest, TheCamerasPictureArrivesDecoded) {
  ViewerSession* viewer = call({{"allow_camera", true}}, "yes", TWO_COLOURS);
  ASSERT_TRUE(viewer);
  viewer->request_camera();
  auto info = call_->camera_info(0);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->contains("error")) << info->value("error").toString().toStdString();
  EXPECT_EQ(info->value("width").toInt(), 1280);
  EXPECT_EQ(info->value("height").toInt(), 720);
  ASSERT_TRUE(test::pump_until([&] { return pictures_.size() >= 5; }, 20s));
  const QImage picture = pictures_.back();
  ASSERT_EQ(picture.size(), QSize(1280, 720));
  const auto near = [](QRgb c, int r, int g, int b) {
    return std::abs(qRed(c) - r) < 40 && std::abs(qGreen(c) - g) < 40 && std::abs(qBlue(c) - b) < 40;
  };
  EXPECT_TRUE(near(picture.pixel(320, 360), 255, 0, 0));
  EXPECT_TRUE(near(picture.pixel(960, 360), 0, 0, 255));

  viewer->stop_camera();
  pump(500ms);
  const std::size_t after_stop = pictures_.size();
  pump(500ms);
  EXPECT_EQ(pictures_.size(), after_stop) << "no pictures once stopped";
}

// Each refusal reaches the viewer as the host's one sentence.
TEST_F(MediaCallTest, RefusalsReachTheViewerAsOneSentence) {
  {
    SCOPED_TRACE("the microphone switched off, the camera refused by the person");
    ViewerSession* viewer = call({{"allow_audio", false}, {"allow_camera", true}}, "no", TWO_COLOURS);
    ASSERT_TRUE(viewer);
    viewer->request_audio();
    auto mic = call_->audio_info(0);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->value("error").toString(),
              "the host has no microphone available, or it is disabled");
    viewer->request_camera();
    auto camera = call_->camera_info(0);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->value("error").toString(),
              "the person at this machine did not allow the camera");
  }
  call_->end();
  {
    SCOPED_TRACE("neither a microphone nor a camera on the host");
    test::PulseServer silent(test::PulseOptions::empty());
    ASSERT_TRUE(silent.ok()) << silent.log();
    ViewerSession* viewer = call({{"allow_audio", true}, {"allow_camera", true}}, "yes", {}, &silent);
    ASSERT_TRUE(viewer);
    viewer->request_audio();
    auto mic = call_->audio_info(0);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->value("error").toString(),
              "the host has no microphone available, or it is disabled");
    viewer->request_camera();
    auto camera = call_->camera_info(0);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->value("error").toString(),
              "the host has no camera available, or it is disabled");
    EXPECT_FALSE(call_->host().seen("media_consent_requested")) << "nobody asked about nothing";
    call_->end();
  }
}

// A microphone pulled out and a camera that stops mid-stream end their
// streams on the host with its log line; the session goes on, and the
// microphone can be asked for again.
TEST_F(MediaCallTest, DevicesThatGoAwayMidStreamEndOnlyTheirStream) {
  ViewerSession* viewer = call({{"allow_audio", true}, {"allow_camera", true}}, "yes",
                               "color=c=green:s=320x240:r=30:d=1, realtime [out0]");
  ASSERT_TRUE(viewer);
  viewer->request_audio();
  ASSERT_TRUE(call_->audio_info(0));
  viewer->request_camera();
  ASSERT_TRUE(call_->camera_info(0));
  ASSERT_TRUE(pulse_.unplug_tone());
  ASSERT_TRUE(test::pump_until(
      [&] {
        const std::string log = call_->host().stderr_text();
        return log.find("microphone read failed") != std::string::npos &&
               log.find("camera grab failed") != std::string::npos;
      },
      20s))
      << call_->host().stderr_text();
  viewer->request_audio();
  auto again = call_->audio_info(1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("error")) << "the sink's monitor is still there";
  EXPECT_FALSE(call_->host().seen("disconnected"));
}

}  // namespace
}  // namespace qvr
