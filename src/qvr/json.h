#pragma once

#include <nlohmann/json.hpp>

namespace qvr {
// Members keep the order they were inserted in: stored files and wire
// messages list them in a fixed order.
using Json = nlohmann::ordered_json;
}  // namespace qvr
