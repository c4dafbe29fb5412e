// Recording of hosted sessions: the host's own screen pictures into an MP4
// file (H.264) on this machine, encoded on a thread of its own so that the
// live stream never waits for it.
//
// The file's timeline follows the pictures' capture times, not a fixed
// frame rate: the host hands over a picture only when the screen changed,
// so a still screen adds no frames and the film still plays at the speed
// things happened. The file is fragmented MP4 (a fragment every couple of
// seconds, synced to disk), so whatever a crash or a power cut leaves of it
// plays up to its last whole fragment.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvr/base/picture.h"

namespace qvr {

class SessionRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Pictures waiting for the encoder at most; more are dropped.
  static constexpr std::size_t QUEUE_SIZE = 12;
  static constexpr int MIN_FPS = 1;
  static constexpr int MAX_FPS = 30;

  // Whether this build can encode H.264 into MP4.
  static bool available();
  // The user's videos folder (~/Videos unless the desktop names another)
  // with "Quelvar" under it.
  static std::filesystem::path default_directory();
  // The configured folder, or the default when none or empty; created with
  // its parents. Throws std::filesystem::filesystem_error when it cannot be.
  static std::filesystem::path resolve_directory(
      const std::optional<std::filesystem::path>& configured);
  // Letters and digits of any script, "-" and "_" stay, anything else
  // becomes "_"; at most 40 characters; "peer" for an empty label.
  static std::string sanitise_peer_id(std::string_view peer_id);
  // "2026-03-01_14-05-09_481_203_977.mp4": the local start time, the label.
  static std::string file_name(std::string_view peer_id, std::time_t start);

  // Fixes the path and starts the worker ("qvr-record"); the file is made
  // at the first picture. `fps` (clamped to 1..30) is the most pictures a
  // second the film keeps. Throws when the folder cannot be made or the
  // encoder is missing.
  explicit SessionRecorder(std::string_view peer_id,
                           const std::optional<std::filesystem::path>& directory = std::nullopt,
                           int fps = 12);
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Hands over one picture taken at `captured`. Never blocks on the
  // encoder: a full queue drops the picture (counted, logged once), and
  // after `stop` or a failure pictures are ignored.
  void submit(const Picture& picture, Clock::time_point captured = Clock::now());

  // Finishes the file and gives its path; none when not one picture was
  // written (nothing is left on disk then). The film lasts until now. A
  // second call gives the same answer.
  std::optional<std::filesystem::path> stop(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::filesystem::path& path() const { return path_; }
  int fps() const { return fps_; }
  long long written() const { return written_.load(); }
  long long dropped() const { return dropped_.load(); }
  // Pictures in the queue now (not the one being encoded).
  std::size_t waiting() const;

 private:
  struct Item {
    Picture picture;
    Clock::time_point captured;
  };
  class Output;

  void run();
  // The next picture to encode, thinned to the frame rate: a picture that
  // comes sooner than one frame after the last one written waits for that
  // frame's end and gives way to any newer one. False once stopped and
  // drained.
  bool next(Item& item, std::optional<Clock::time_point> last);
  void recycle(Picture&& picture);

  std::filesystem::path path_;
  int fps_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_cv_;
  std::deque<Item> queue_;
  std::vector<Picture> spare_;  // buffers to copy the next pictures into
  // When the frame that the newest waiting picture fills began.
  Clock::time_point slot_start_{};
  bool stopping_ = false;
  bool finished_ = false;
  Clock::time_point stop_time_{};
  std::optional<std::optional<std::filesystem::path>> answer_;

  std::atomic<bool> failed_{false};
  std::atomic<long long> written_{0};
  std::atomic<long long> dropped_{0};
  std::thread worker_;
};

}  // namespace qvr
