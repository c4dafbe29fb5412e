#include "qvr/base/json.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

TEST(JsonTest, WireFormIsCompactAndPureAscii) {
  Json v = {{"t", "hello"}, {"name", "\xc3\xa9"}, {"emoji", "\xf0\x9f\x98\x80"}, {"n", {1, 2}}};
  EXPECT_EQ(to_wire_json(v),
            R"({"t":"hello","name":"\u00e9","emoji":"\ud83d\ude00","n":[1,2]})");
  EXPECT_EQ(to_wire_json(Json{{"bad", std::string("a\xff")}}), R"({"bad":"a\ufffd"})");
}

TEST(JsonTest, ParsingRefusesWhatIsNotStrictJson) {
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_TRUE(parse_json(deep_ok));
  EXPECT_FALSE(parse_json(too_deep));
  // Brackets inside strings do not count, escaped quotes do not end them.
  EXPECT_TRUE(parse_json("{\"a\":\"" + std::string(200, '[') + "\\\"\"}"));
  EXPECT_FALSE(parse_json(std::string(4'900'000, '[')));
  for (std::string bad : {"", "{", "{\"a\":\"\xff\"}", "{\"a\":1}x", "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvr
