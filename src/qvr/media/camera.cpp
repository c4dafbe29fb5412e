// Camera capture through libavdevice; pictures converted to BGR with libswscale.
extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>

#include "qvr/base/log.h"
#include "qvr/media/camera.h"
#include "qvr/media/capture_input.h"
#include "qvr/media/codec_ffmpeg.h"
#include "qvr/platform/video_devices.h"

namespace qvr {
namespace {

const Logger logger("qvr.camera");

// Pictures past this are no webcam's; a device that sends them is refused.
constexpr int MAX_CAMERA_SIDE = 4096;

// An unset and an empty QVR_TEST_CAMERA both count as none, so the test camera is listed and
// opened only when a graph is actually given.
const char* test_graph() {
  const char* graph = std::getenv("QVR_TEST_CAMERA");
  return graph != nullptr && *graph != '\0' ? graph : nullptr;
}

}  // namespace

// Registers libavdevice's inputs first, because av_find_input_format finds a device input only
// after registration.
bool camera_available() {
  register_capture_devices();
  return av_find_input_format("video4linux2") != nullptr;
}

// Capture nodes are listed only where the video4linux2 input exists, each named by its card or
// else its path. The test camera comes last, and only when a graph is set and the lavfi input
// exists, so the list may be empty.
std::vector<MediaDevice> list_cameras() {
  std::vector<MediaDevice> out;
  if (camera_available()) {
    for (const platform::VideoDevice& d : platform::video_capture_devices())
      out.push_back({d.path, d.card.empty() ? d.path : d.card});
  }
  if (test_graph() != nullptr && av_find_input_format("lavfi") != nullptr)
    out.push_back({TEST_CAMERA, "Test pattern"});
  return out;
}

struct CameraCapture::Impl {
  CaptureInput input;
  ScalerPtr scaler;
  int from_w = 0, from_h = 0, from_format = -1;
  std::optional<Picture> held;

  // Turns one decoded frame into a BGR24 picture of the same size. It gives none for a side
  // outside 1..MAX_CAMERA_SIDE or a scaler failure. The scaler is rebuilt only when the width,
  // height or pixel format differs from the last frame's, so a mode change mid-stream still
  // converts. from_format starts at -1, so the first frame always builds a scaler.
  std::optional<Picture> convert(const AVFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || frame.width > MAX_CAMERA_SIDE ||
        frame.height > MAX_CAMERA_SIDE)
      return std::nullopt;
    if (!scaler || frame.width != from_w || frame.height != from_h || frame.format != from_format) {
      scaler.reset(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                  frame.width, frame.height, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr));
      if (!scaler) return std::nullopt;
      from_w = frame.width;
      from_h = frame.height;
      from_format = frame.format;
    }
    Picture picture(frame.width, frame.height);
    const int dst_stride[4] = {static_cast<int>(picture.stride()), 0, 0, 0};
    int rows = 0;
    scale_into(picture, [&](std::uint8_t* pixels) {
      std::uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
      rows = sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
    });
    // A partial scale would leave rows of the picture unwritten, so it counts as a failed
    // conversion.
    if (rows != frame.height) return std::nullopt;
    return picture;
  }

  // The next picture, or none at the end; `converted` false when one came
  // but could not be turned into BGR.
  std::optional<Picture> next(bool& ended) {
    std::optional<Picture> picture;
    bool any = false;
    // next_frames returns false at the end of the stream or on a read error, which becomes
    // `ended`. When one packet yields several frames, the last one that converted wins.
    ended = !input.next_frames([&](const AVFrame& frame) {
      any = true;
      if (auto p = convert(frame)) picture = std::move(p);
    });
    if (!ended && any && !picture) logger.debug("camera frame conversion failed");
    return picture;
  }
};

CameraCapture::CameraCapture(const std::string& device_name, int width, int height, int fps)
    : device_name_(device_name), width_(width), height_(height) {
  const bool stand_in = device_name == TEST_CAMERA;
  if (!stand_in && !camera_available())
    throw MediaError("camera capture is not available on this platform");
  impl_ = std::make_unique<Impl>();
  if (stand_in) {
    const char* graph = test_graph();
    if (graph == nullptr) throw MediaError("no camera device found");
    impl_->input.open("lavfi", graph, {});
  } else {
    // A driver that rejects the requested size or rate, or leaves those options unused, makes open
    // throw. The device is then reopened with no options in its own mode; a second failure reaches
    // the caller.
    try {
      impl_->input.open("video4linux2", device_name,
                        {{"video_size", std::to_string(width) + "x" + std::to_string(height)},
                         {"framerate", std::to_string(fps)}});
    } catch (const MediaError&) {
      logger.info("camera did not accept %dx%d at %d fps, trying its default mode", width, height,
                  fps);
      impl_->input.open("video4linux2", device_name, {});
    }
  }
  if (!impl_->input.select(AVMEDIA_TYPE_VIDEO)) {
    impl_.reset();
    throw MediaError("that device exposes no video stream");
  }
  // The first picture is read now so that width() and height() report the size actually delivered,
  // and it is kept in `held` for the first grab. Without a picture, the stream's declared size is
  // used, and failing that the requested size stays.
  bool ended = false;
  impl_->held = impl_->next(ended);
  if (impl_->held) {
    width_ = impl_->held->width;
    height_ = impl_->held->height;
  } else if (const AVStream* s = impl_->input.stream(); s != nullptr && s->codecpar->width > 0) {
    width_ = s->codecpar->width;
    height_ = s->codecpar->height;
  }
  logger.info("camera capture open: %s (%dx%d)", device_name.c_str(), width_, height_);
}

CameraCapture::~CameraCapture() { close(); }

std::optional<Picture> CameraCapture::grab() {
  if (!impl_) throw MediaError("the camera is closed");
  // The picture read by the constructor is handed out once, before any new read.
  if (impl_->held) {
    std::optional<Picture> first = std::move(impl_->held);
    impl_->held.reset();
    return first;
  }
  bool ended = false;
  std::optional<Picture> picture = impl_->next(ended);
  if (ended) throw MediaError("the camera stopped delivering pictures");
  return picture;
}

void CameraCapture::close() { impl_.reset(); }

}  // namespace qvr
