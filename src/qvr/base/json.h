// JSON as every wire and store of the program speaks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvr {

// Members keep the order they were inserted in: stored files and wire
// messages list them in a fixed order.
using Json = nlohmann::ordered_json;

// Deep enough for every message we define, shallow enough that a hostile
// "[[[[..." cannot exhaust the stack of anything that walks the value.
inline constexpr int MAX_JSON_DEPTH = 64;

// Compact (no blanks after "," and ":") and pure ASCII: every non-ASCII
// character as \uXXXX, a surrogate pair beyond U+FFFF. Ill-formed UTF-8 in a
// string becomes U+FFFD rather than failing.
std::string to_wire_json(const Json& value);

// Strict UTF-8 JSON nested at most max_depth deep; nothing otherwise. Costs
// n log n in the members of an object, whatever a sender puts in it.
std::optional<Json> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Calls `visit(c)` with each character of JSON text that lies outside its
// strings, until `visit` returns false: a look at a few bytes per value that
// can judge a frame's shape before anything is built from it.
template <typename Visit>
void scan_outside_strings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (!visit(c)) {
      return;
    }
  }
}

}  // namespace qvr
