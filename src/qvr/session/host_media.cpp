// The host's camera and microphone: started for the viewer once this
// machine's user allowed them, streamed on threads of their own, stopped on
// request and when the session ends.
#include <chrono>
#include <exception>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/media/audio.h"
#include "qvr/media/camera.h"
#include "qvr/media/codec.h"
#include "qvr/net/transport.h"
#include "qvr/session/host_session.h"

namespace qvr {
namespace {

const Logger logger("qvr.host");

// Seconds that stop_media waits for a media thread to finish before leaving the thread and its
// device behind.
constexpr double MEDIA_STOP_WAIT = 3.0;
// The camera encoder uses this fixed rate and the quality below, independent of the screen
// stream's fps_ and quality_.
constexpr int CAMERA_FPS = 24;
constexpr int CAMERA_QUALITY = 65;

// A missing or non-string name gives an empty string, which pick_device handles like any other
// name.
std::string name_field(const Json& message) {
  auto it = message.find("name");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The device asked for by name, else the first.
const MediaDevice* pick_device(const std::vector<MediaDevice>& devices, const std::string& name) {
  // A linear scan: with duplicate names the first match wins. An empty list gives null, which
  // open_media turns into a refusal.
  for (const MediaDevice& d : devices)
    if (d.name == name) return &d;
  return devices.empty() ? nullptr : &devices.front();
}

}  // namespace

// Shared between a media thread and whoever stops it. run is the stop flag the loop polls, and
// done with mutex and cv lets stop_media wait for the thread's end. The devices and encoders live
// here, held through shared_ptr by both the session slot and the thread's lambda, so they outlive
// a thread that was given up on.
struct HostSession::MediaLoop {
  std::atomic<bool> run{true};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::unique_ptr<CameraCapture> camera;
  std::unique_ptr<VideoEncoder> video;
  std::unique_ptr<MicrophoneCapture> microphone;
  std::unique_ptr<AudioEncoder> audio;
  std::thread thread;

  // The thread's last act; stop_media's timed wait wakes on done.
  void finished() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

// A machine without a camera cannot share one: its visitor is not offered
// the button, and nobody here is asked about a device that is not there.
bool HostSession::media_available(const std::string& kind) const {
  // Any kind other than "camera" is taken to mean the microphone.
  if (kind == "camera") return camera_available() && !list_cameras().empty();
  return audio_capture_available() && !list_microphones().empty();
}

// Whether the feature exists and is allowed is settled before anyone is
// asked: a question about a camera that cannot be switched on anyway only
// teaches the person to click Yes.
void HostSession::start_media(const std::string& kind, const Json& message) {
  const bool camera = kind == "camera";
  std::atomic<unsigned>& generations = camera ? camera_generation_ : audio_generation_;
  // Each start bumps the generation. The consent callback compares against it later, so a stop or
  // another start in between makes the pending answer do nothing.
  const unsigned generation = ++generations;
  // Any running loop of this kind stops before the permission check, so a refused start still
  // leaves nothing running.
  stop_media(camera);
  if (!media_available(kind) || !settings().get_bool(camera ? "allow_camera" : "allow_audio", false)) {
    send_json(Json{{"t", camera ? "camera_info" : "audio_info"},
                   {"error", std::string("the host has no ") + kind + " available, or it is disabled"}});
    return;
  }
  // The name is read now and captured by value, because the answer may come later from the consent
  // thread, after message is gone.
  ask_consent(kind, [this, camera, name = name_field(message), generation](bool granted) {
    open_media(camera, granted, name, generation);
  });
}

// Runs with the consent answer, possibly on the consent thread. It drops answers whose generation
// is stale, stops any earlier loop, opens the chosen device and its encoder, and sends the viewer
// the format. It then starts the thread and stores the loop in the kind's slot.
void HostSession::open_media(bool camera, bool granted, const std::string& name,
                             unsigned generation) {
  std::lock_guard lock(camera ? camera_mutex_ : audio_mutex_);
  // A stop request that came while the question was open wins.
  if (generation != (camera ? camera_generation_ : audio_generation_) || closing()) return;
  stop_media(camera);
  const char* reply = camera ? "camera_info" : "audio_info";
  const auto refuse = [&](const std::string& error) {
    send_json(Json{{"t", reply}, {"error", error}});
  };
  if (!granted) {
    return refuse(std::string("the person at this machine did not allow the ") +
                  (camera ? "camera" : "microphone"));
  }
  // The loop is stored only after its thread started, so a failure while opening leaves nothing
  // for stop_media to stop.
  auto loop = std::make_shared<MediaLoop>();
  Json info{{"t", reply}};
  try {
    if (camera) {
      const std::vector<MediaDevice> devices = list_cameras();
      const MediaDevice* device = pick_device(devices, name);
      // refuse returns void, so return refuse(...) both sends the error and leaves.
      if (device == nullptr) return refuse("no camera device found");
      loop->camera = std::make_unique<CameraCapture>(device->name);
      loop->video = make_encoder("auto", loop->camera->width(), loop->camera->height(), CAMERA_FPS,
                                 CAMERA_QUALITY);
      info["width"] = loop->camera->width();
      info["height"] = loop->camera->height();
      info["codec"] = std::string(loop->video->name());
    } else {
      const std::vector<MediaDevice> devices = list_microphones();
      const MediaDevice* device = pick_device(devices, name);
      if (device == nullptr) return refuse("no microphone found");
      loop->microphone = std::make_unique<MicrophoneCapture>(device->name);
      loop->audio = std::make_unique<AudioEncoder>();
      info["sample_rate"] = SAMPLE_RATE;
      info["channels"] = CHANNELS;
      info["codec"] = "opus";
    }
  } catch (const std::exception& e) {
    logger.exception(Level::warning, std::current_exception(),
                     camera ? "camera failed to start" : "microphone failed to start");
    return refuse(e.what());
  }
  send_json(info);
  // The lambda holds its own reference to the loop, so the devices stay alive after stop_media has
  // given the thread up.
  loop->thread = start_thread(camera ? "qvr-camera" : "qvr-audio", [this, camera, loop] {
    if (camera)
      camera_loop(*loop);
    else
      audio_loop(*loop);
    loop->finished();
  });
  (camera ? camera_ : audio_) = std::move(loop);
}

// Takes the loop out of its slot, sets run to false and waits up to MEDIA_STOP_WAIT seconds for
// done. A thread that ended is joined and its devices closed. One that did not is moved to
// media_stale_threads_, and the destructor joins it.
void HostSession::stop_media(bool camera) {
  std::lock_guard lock(camera ? camera_mutex_ : audio_mutex_);
  std::shared_ptr<MediaLoop> loop = std::move(camera ? camera_ : audio_);
  if (!loop) return;
  loop->run = false;
  bool ended = false;
  // Skipped when called on the media thread itself, since it cannot wait for its own end; that
  // case is then handled as not ended.
  if (loop->thread.get_id() != std::this_thread::get_id()) {
    std::unique_lock loop_lock(loop->mutex);
    ended = loop->cv.wait_for(loop_lock, std::chrono::duration<double>(MEDIA_STOP_WAIT),
                              [&] { return loop->done; });
  }
  if (!ended) {
    // The thread still holds its device; the device goes when the thread
    // lets go of the loop, never under a read that is still running.
    logger.warning("%s thread did not stop within 3s - leaving its device open",
                   camera ? "camera" : "audio");
    std::lock_guard stale_lock(media_stale_mutex_);
    media_stale_threads_.push_back(std::move(loop->thread));
    return;
  }
  join_thread(loop->thread);
  try {
    if (loop->camera) loop->camera->close();
    if (loop->microphone) loop->microphone->close();
  } catch (...) {
    logger.exception(Level::warning, std::current_exception(),
                     camera ? "closing the camera failed" : "closing the microphone failed");
  }
}

// Grabs, encodes and sends camera frames until run is cleared or the link closes. A grab error
// ends the loop; the thread lambda still calls finished(). An encode or send error drops only that
// frame.
void HostSession::camera_loop(MediaLoop& loop) {
  while (loop.run && !link()->closed()) {
    std::optional<Picture> picture;
    try {
      picture = loop.camera->grab();
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "camera grab failed");
      return;
    }
    // An empty grab is retried at once, after run and the link are checked again.
    if (!picture) continue;
    try {
      const std::optional<EncodedFrame> frame = loop.video->encode(*picture);
      if (frame && !frame->payload.empty()) {
        link()->send_camera(std::string_view(reinterpret_cast<const char*>(frame->payload.data()),
                                             frame->payload.size()));
      }
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "camera encoding failed");
    }
  }
}

// Same shape as camera_loop, for the microphone. One PCM block may give zero or more encoded
// packets, each sent on its own. An encode error skips the block, and a read error ends the loop.
void HostSession::audio_loop(MediaLoop& loop) {
  while (loop.run && !link()->closed()) {
    std::optional<Pcm> pcm;
    try {
      pcm = loop.microphone->read();
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "microphone read failed");
      return;
    }
    if (!pcm) continue;
    std::vector<std::string> packets;
    try {
      packets = loop.audio->encode(*pcm);
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "audio encoding failed");
      continue;
    }
    for (const std::string& packet : packets) link()->send_audio(packet);
  }
}

}  // namespace qvr
