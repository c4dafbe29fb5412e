// Microphone sound from host to viewer: the sound server's sources, capture
// through libavdevice ("pulse", else "alsa"), Opus through FFmpeg, and
// playback through PortAudio from a small queue that drops the oldest sound
// rather than fall behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/media/devices.h"

namespace qvr {

inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int CHANNELS = 2;
// libopus's default frame: 20 ms.
inline constexpr int OPUS_FRAME_SAMPLES = 960;
// The longest Opus packet (120 ms) at the format's highest bit rate; a
// payload past it is no Opus packet.
inline constexpr std::size_t MAX_OPUS_PACKET = 7680;
inline constexpr std::size_t MAX_PLAYBACK_CHUNKS = 40;
// Sound that stayed queued above this for a whole second is latency the
// network once added; the queue drops back to it.
inline constexpr std::size_t PLAYBACK_TARGET_FRAMES = SAMPLE_RATE * 60 / 1000;

// Interleaved stereo signed 16-bit samples at 48000 Hz.
struct Pcm {
  std::vector<std::int16_t> samples;
  std::size_t frames() const { return samples.size() / CHANNELS; }
};

// Whether libavdevice offers a sound input here at all.
bool audio_capture_available();
// Whether this build can play sound (PortAudio is linked; a machine without
// an output device still fails when the player opens).
bool audio_playback_available();
// The sound server's sources, microphones before the monitors of outputs;
// ALSA's inputs (named "alsa:...") when no sound server answers; empty when
// neither has any.
std::vector<MediaDevice> list_microphones();

class MicrophoneCapture {
 public:
  // Throws MediaError with a text for the viewer.
  explicit MicrophoneCapture(const std::string& device_name);
  ~MicrophoneCapture();
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  // The next sound the device gave (blocking briefly), already at 48000 Hz
  // stereo; none when it could not be converted. Throws MediaError at the
  // end of the stream or when the device fails (went away).
  std::optional<Pcm> read();
  void close();
  const std::string& device_name() const { return device_name_; }

 private:
  struct Impl;
  std::string device_name_;
  std::unique_ptr<Impl> impl_;
};

class AudioEncoder {
 public:
  // Throws MediaError when FFmpeg has no Opus encoder.
  explicit AudioEncoder(int bitrate = 48000);
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;
  // Zero or more Opus packets; sound short of a whole frame waits for the next call.
  std::vector<std::string> encode(const Pcm& pcm);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AudioDecoder {
 public:
  // Throws MediaError when FFmpeg has no Opus decoder.
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  // The sound of one packet from the peer; nothing for a packet that is not
  // Opus, and the next one decodes as usual.
  std::vector<Pcm> decode(std::string_view packet);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sound waiting to be played, shared by the thread that decodes and the
// output's callback. Bounded: past max_chunks the oldest chunk goes, and
// sound that has stayed queued above PLAYBACK_TARGET_FRAMES for a second is
// cut back to it, so a burst of late packets never leaves a lasting delay.
class PlaybackQueue {
 public:
  explicit PlaybackQueue(std::size_t max_chunks = MAX_PLAYBACK_CHUNKS);
  void push(Pcm pcm);
  // Writes `frames` stereo frames: queued sound first, then silence.
  // Returns how many frames were sound.
  std::size_t fill(std::int16_t* out, std::size_t frames);
  std::size_t chunks() const;
  std::size_t queued_frames() const;

 private:
  void drop_front(std::size_t frames);

  const std::size_t max_chunks_;
  mutable std::mutex mutex_;
  std::deque<Pcm> queue_;
  std::size_t head_used_ = 0;  // frames of the front chunk already played
  std::size_t queued_ = 0;     // frames not yet played
  std::size_t window_played_ = 0;
  std::size_t window_low_ = SIZE_MAX;
};

class AudioPlayer {
 public:
  // Opens the default output at 48000 Hz stereo and starts it. Throws
  // MediaError when there is no output to play on.
  explicit AudioPlayer(std::size_t max_buffer_chunks = MAX_PLAYBACK_CHUNKS);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;
  void push(Pcm pcm) { queue_.push(std::move(pcm)); }
  void close();
  PlaybackQueue& queue() { return queue_; }

 private:
  PlaybackQueue queue_;
  void* stream_ = nullptr;
  bool initialised_ = false;
};

}  // namespace qvr
