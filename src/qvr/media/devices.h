// What the media capture code shares: a device as the host lists it, and the
// failure of opening one.
#pragma once

#include <stdexcept>
#include <string>

namespace qvr {

// One camera or microphone: `name` opens it, `description` is for people
// (the name again when the device has none).
struct MediaDevice {
  std::string name;
  std::string description;
};

// Opening or using a capture device failed; the text goes to the viewer.
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libavdevice's inputs, registered once per process.
void register_capture_devices();

}  // namespace qvr
