// Byte encodings shared by the stores and the wire: base64 and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvr {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);

}  // namespace qvr
