// The machine's video capture nodes, as the kernel lists them.
#pragma once

#include <string>
#include <vector>

namespace qvr::platform {

struct VideoDevice {
  std::string path;  // "/dev/video0"
  std::string card;  // the driver's name for the device, "" when it gave none
};

// Nodes that deliver pictures, in the order of their numbers; a camera's
// metadata nodes and nodes that cannot be opened are left out.
std::vector<VideoDevice> video_capture_devices();

}  // namespace qvr::platform
