// Webcam pictures for the viewer: the machine's video capture nodes, opened
// through libavdevice's "video4linux2" input, delivered as BGR pictures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvr/base/picture.h"
#include "qvr/media/devices.h"

namespace qvr {

// The stand-in camera of the tests: listed, under this name, only while the
// environment variable QVR_TEST_CAMERA holds a libavfilter source graph
// ("testsrc=size=1280x720:rate=30,realtime"), which it then plays. A peer
// only ever picks from the list, so it cannot name a graph of its own.
inline constexpr const char* TEST_CAMERA = "test-pattern";

// Whether libavdevice offers camera input here at all.
bool camera_available();
// Capture nodes with their card names, in the order of their numbers.
std::vector<MediaDevice> list_cameras();

class CameraCapture {
 public:
  // Asks for width x height at fps; a camera that refuses is opened in its
  // own mode, and a driver that offers no such size picks its nearest.
  // Throws MediaError with a text for the viewer.
  explicit CameraCapture(const std::string& device_name, int width = 1280, int height = 720,
                         int fps = 30);
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // The device's next picture (waiting for it); none when that picture
  // could not be converted. Throws MediaError at the end of the stream or
  // when the device fails (unplugged).
  std::optional<Picture> grab();
  void close();
  const std::string& device_name() const { return device_name_; }
  // The size of the pictures delivered.
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  std::string device_name_;
  int width_;
  int height_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvr
