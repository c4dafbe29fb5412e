// Microphone audio against a real PulseAudio server of the test's own: the
// device list, capture of a known tone, Opus there and back, the playback
// queue's bounds, and packets no encoder made.
#include "qvr/media/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "support/pulse.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

Pcm chunk(std::size_t frames, std::int16_t value) {
  Pcm p;
  p.samples.assign(frames * CHANNELS, value);
  return p;
}

Pcm sine(double hz, std::size_t frames, std::size_t offset = 0) {
  Pcm p;
  p.samples.resize(frames * CHANNELS);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(
        12000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) / SAMPLE_RATE));
    p.samples[2 * i] = p.samples[2 * i + 1] = v;
  }
  return p;
}

std::vector<std::int16_t> joined(const std::vector<Pcm>& parts) {
  std::vector<std::int16_t> all;
  for (const Pcm& p : parts) all.insert(all.end(), p.samples.begin(), p.samples.end());
  return all;
}

// The queue between the decoder and the output: bounded, oldest first out,
// partial chunks kept at the head, silence for what is missing.
TEST(PlaybackQueue, PlaysInOrderFillsGapsWithSilenceAndStaysBounded) {
  PlaybackQueue queue;
  for (int i = 0; i < 50; ++i) queue.push(chunk(960, static_cast<std::int16_t>(i)));
  EXPECT_EQ(queue.chunks(), 40u) << "the newest 40 stay";
  std::vector<std::int16_t> out(960 * CHANNELS);
  queue.fill(out.data(), 960);
  EXPECT_EQ(out[0], 10) << "the oldest ten went";

  struct Case {
    const char* what;
    int chunks;
    std::size_t played;      // sound frames of a 1024-frame request
    std::size_t left;        // frames still queued
    std::int16_t at_960;     // the sample after the first chunk
  };
  const Case cases[] = {
      {"one chunk: it, then silence", 1, 960, 0, 0},
      {"two chunks: the first whole, part of the second", 2, 1024, 896, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlaybackQueue q;
    for (int i = 0; i < c.chunks; ++i) q.push(chunk(960, static_cast<std::int16_t>(i + 1)));
    std::vector<std::int16_t> buffer(1024 * CHANNELS, -7);
    EXPECT_EQ(q.fill(buffer.data(), 1024), c.played);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[960 * CHANNELS], c.at_960);
    EXPECT_EQ(buffer[1023 * CHANNELS + 1], c.chunks == 1 ? 0 : 2);
    EXPECT_EQ(q.queued_frames(), c.left);
  }

  // A burst that arrived late is played down to the target within a
  // second, not kept as lasting delay.
  PlaybackQueue late;
  for (int i = 0; i < 30; ++i) late.push(chunk(960, 1));  // 600 ms queued
  std::size_t played = 0;
  while (played < static_cast<std::size_t>(SAMPLE_RATE)) {
    late.push(chunk(960, 1));  // the stream goes on at its pace
    std::vector<std::int16_t> b(960 * CHANNELS);
    late.fill(b.data(), 960);
    played += 960;
  }
  EXPECT_LE(late.queued_frames(), PLAYBACK_TARGET_FRAMES + 960);
}

// Opus there and back keeps a tone's pitch; packets nobody encoded give no
// sound and do not stop the next good one.
TEST(OpusCoding, KeepsATonesPitchAndRefusesHostilePackets) {
  AudioEncoder encoder;
  AudioDecoder decoder;
  std::vector<std::string> packets;
  // Odd sizes: what does not fill a frame waits for the next call.
  for (std::size_t at = 0; at < SAMPLE_RATE; at += 700) {
    for (std::string& p : encoder.encode(sine(440, 700, at))) packets.push_back(std::move(p));
  }
  ASSERT_GE(packets.size(), 40u);
  for (const std::string& p : packets) EXPECT_LE(p.size(), MAX_OPUS_PACKET);
  std::vector<Pcm> decoded;
  for (const std::string& p : packets)
    for (Pcm& pcm : decoder.decode(p)) decoded.push_back(std::move(pcm));
  ASSERT_FALSE(decoded.empty());
  for (const Pcm& pcm : decoded) EXPECT_EQ(pcm.samples.size() % CHANNELS, 0u);
  EXPECT_NEAR(test::dominant_hz(joined(decoded)), 440, 10);

  std::mt19937 random(7);
  std::vector<std::string> hostile = {std::string(), std::string(MAX_OPUS_PACKET + 1, '\x7f'),
                                      std::string(1, '\xff'), std::string("\xfc\xff\xff\xff", 4)};
  for (int i = 0; i < 200; ++i) {
    std::string p(1 + random() % 400, '\0');
    for (char& c : p) c = static_cast<char>(random());
    hostile.push_back(std::move(p));
  }
  for (const std::string& p : hostile) {
    for (const Pcm& pcm : decoder.decode(p)) {
      // Whatever libopus makes of noise, it is at most 120 ms of stereo.
      EXPECT_LE(pcm.frames(), 5760u);
    }
  }
  std::size_t after = 0;
  for (std::size_t i = packets.size() - 5; i < packets.size(); ++i)
    for (const Pcm& pcm : decoder.decode(packets[i])) after += pcm.frames();
  EXPECT_EQ(after, 5u * OPUS_FRAME_SAMPLES);
}

class MicrophoneTest : public ::testing::Test {
 protected:
  // The process's own clients find the server through the environment.
  void use(const test::PulseServer& server) {
    env_.clear();
    for (const auto& [key, value] : server.env()) env_.push_back(std::make_unique<test::ScopedEnv>(key, value));
  }
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// Sources that are microphones come before what outputs play; each with its
// description; a server without sources lists none.
TEST_F(MicrophoneTest, ListsTheServersSourcesMicrophonesFirst) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  use(server);
  const std::vector<MediaDevice> mics = list_microphones();
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[0].name, "tone");
  EXPECT_EQ(mics[0].description, "Sine source at 440 Hz");
  EXPECT_EQ(mics[1].name, "out.monitor");

  test::PulseServer empty(test::PulseOptions::empty());
  ASSERT_TRUE(empty.ok()) << empty.log();
  use(empty);
  EXPECT_TRUE(list_microphones().empty());
}

// A 44100 Hz mono source still gives 48000 Hz stereo with the tone's pitch;
// a source taken away ends the capture with an error, not a hang.
TEST_F(MicrophoneTest, CapturesAToneAtTheWireRateUntilTheSourceGoes) {
  test::PulseServer server(test::PulseOptions::tone(1000, 44100));
  ASSERT_TRUE(server.ok()) << server.log();
  use(server);
  MicrophoneCapture capture("tone");
  std::vector<Pcm> got;
  std::size_t frames = 0;
  while (frames < SAMPLE_RATE / 2) {
    std::optional<Pcm> pcm = capture.read();
    if (!pcm) continue;
    frames += pcm->frames();
    got.push_back(std::move(*pcm));
  }
  EXPECT_NEAR(test::dominant_hz(joined(got)), 1000, 20);
  std::vector<std::int16_t> all = joined(got);
  EXPECT_EQ(all[1000], all[1001]) << "mono is heard on both sides";

  ASSERT_TRUE(server.unplug_tone());
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    try {
      capture.read();
    } catch (const MediaError&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);

  EXPECT_THROW(MicrophoneCapture("no-such-source"), MediaError);
}

}  // namespace
}  // namespace qvr
