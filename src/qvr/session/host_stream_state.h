// What one screen stream of a host session holds, shared by the stream's
// files (host_stream.cpp, host_desktop.cpp) and nobody else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qvr/base/json.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "qvr/media/stagetimes.h"
#include "qvr/media/stepdown.h"
#include "qvr/session/host_session.h"

namespace qvr {

struct HostSession::Stream {
  using Clock = std::chrono::steady_clock;

  // Set once, by stop_stream; the capture thread ends at its next look.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::mutex mutex;  // capture, encoder, scale_to, info; also the sleeps
  std::condition_variable cv;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<VideoEncoder> encoder;
  std::string codec;
  std::optional<std::pair<int, int>> scale_to;
  // The size the viewer asked for, before any step down.
  std::optional<std::pair<int, int>> asked_scale;
  Json info;  // the last description sent
  std::thread thread;

  // Keyframe requests are counted, and a request counts as served only when
  // a keyframe made after it was actually sent.
  std::atomic<unsigned> key_requests{1};
  unsigned key_served = 0;
  // A quality change for the encoder in use, applied by the capture thread
  // before its next encode; -1 when none.
  std::atomic<int> pending_quality{-1};
  // The quality a too large frame drove `fitted_encoder` down to: later
  // refits go on from there, until the viewer picks a quality again.
  std::shared_ptr<VideoEncoder> fitted_encoder;
  int fitted_quality = 0;
  bool warned_too_large = false;
  // Set when the viewer asked for a size again: the step-down starts over.
  std::atomic<bool> step_reset{false};

  // Capture thread only.
  enum Stage { SLOT_WAIT, GRAB, ENCODE, SEND };
  StageTimes times{"slot wait", "grab", "encode", "send"};
  Clock::time_point last_sent{};
  bool sent_any = false;
  int recoveries = 0;
  StepDown step_down;

  // Ends the capture thread's wait for a change.
  void wake() {
    std::shared_ptr<ScreenCapture> c;
    {
      std::lock_guard lock(mutex);
      c = capture;
    }
    if (c) c->wake();
  }

  std::pair<std::shared_ptr<ScreenCapture>, std::shared_ptr<VideoEncoder>> take() {
    std::lock_guard lock(mutex);
    return {capture, encoder};
  }
};

}  // namespace qvr
