// One physical monitor in the one numbering that capture, input injection,
// resolution control and the whiteboard overlay share.
#pragma once

#include <string>

#include "qvr/base/json.h"

namespace qvr {

struct Monitor {
  int index = 0;
  int left = 0;  // virtual-desktop pixels, may be negative
  int top = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::string device;  // the output's name, "" when the list did not come from one

  bool operator==(const Monitor&) const = default;
};

inline Json monitor_to_json(const Monitor& m) {
  return Json{{"index", m.index},   {"left", m.left},       {"top", m.top},      {"width", m.width},
              {"height", m.height}, {"primary", m.primary}, {"device", m.device}};
}

}  // namespace qvr
