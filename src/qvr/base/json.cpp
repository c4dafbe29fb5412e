#include "qvr/base/json.h"

namespace qvr {

std::string to_wire_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

// Depth of the deepest array or object, counted outside strings; stops as
// soon as the limit is passed.
bool within_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, int max_depth) {
  // The parser would skip a byte-order mark; strict JSON has none.
  if (text.starts_with("\xef\xbb\xbf") || !within_depth(text, max_depth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qvr
