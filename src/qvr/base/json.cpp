#include "qvr/base/json.h"

#include <map>
#include <vector>

namespace qvr {

std::string to_wire_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

// Depth of the deepest array or object, counted outside strings; stops as
// soon as the limit is passed.
bool within_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool within = true;
  scan_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{')
      within = ++depth <= max_depth;
    else if (c == ']' || c == '}')
      --depth;
    return within;
  });
  return within;
}

// Builds the ordered value straight from the parser's events. The ordered
// object finds a name by a linear search, so a frame of many members would
// cost the square of their number; each open object here keeps an index of
// its names instead (a tree: a hash could be flooded with colliding names).
// A repeated name keeps its first place and its last value, as the ordered
// type itself does.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json()) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)) != nullptr; }
  bool string(string_t& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    open_.push_back({put(Json::object()), {}});
    return true;
  }
  bool key(string_t& name) {
    Level& top = open_.back();
    auto& members = static_cast<Json::object_t::Container&>(*top.value->get_ptr<Json::object_t*>());
    auto [at, fresh] = top.names.try_emplace(name, members.size());
    if (fresh) members.emplace_back(name, nullptr);
    next_ = &members[at->second].second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put(Json::array()), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Json result;

 private:
  struct Level {
    Json* value;
    std::map<std::string, std::size_t> names;  // objects only
  };

  // Where the value went; a container stays put while it is open, as its
  // parent takes nothing else meanwhile.
  Json* put(Json&& value) {
    if (open_.empty()) {
      result = std::move(value);
      return &result;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<Json::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *next_ = std::move(value);
    return next_;
  }

  std::vector<Level> open_;
  Json* next_ = nullptr;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, int max_depth) {
  // The parser would skip a byte-order mark; strict JSON has none.
  if (text.starts_with("\xef\xbb\xbf") || !within_depth(text, max_depth)) return std::nullopt;
  OrderedBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return std::move(builder.result);
}

}  // namespace qvr
