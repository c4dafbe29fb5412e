#include "qvr/base/json.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

TEST(JsonTest, WireFormIsCompactAndPureAscii) {
  Json v = {{"t", "hello"}, {"name", "\xc3\xa9"}, {"emoji", "\xf0\x9f\x98\x80"}, {"n", {1, 2}}};
  EXPECT_EQ(to_wire_json(v), R"({"t":"hello","name":"\u00e9","emoji":"\ud83d\ude00","n":[1,2]})");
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

TEST(JsonTest, ParsedValuesKeepEveryKindAndMember) {
  auto v = parse_json(R"({"z":{"y":[1,-2,18446744073709551615,2.5,true,null,"s"]},"a":{},"m":[]})");
  ASSERT_TRUE(v);
  const Json& items = (*v)["z"]["y"];
  EXPECT_TRUE(items[0].is_number_unsigned());
  EXPECT_EQ(items[1].get<int>(), -2);
  EXPECT_EQ(items[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(items[3].is_number_float());
  EXPECT_EQ(items[6], "s");
  EXPECT_EQ(to_wire_json(*v),
            R"({"z":{"y":[1,-2,18446744073709551615,2.5,true,null,"s"]},"a":{},"m":[]})");
  // A repeated name keeps its first place and its last value.
  EXPECT_EQ(to_wire_json(*parse_json(R"({"a":1,"b":0,"a":[2]})")), R"({"a":[2],"b":0})");

  // Many members, as a hostile frame carries them: every one is there.
  std::string wide = "{";
  for (int i = 0; i < 20000; ++i)
    wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_json(wide + "}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 20000u);
  EXPECT_EQ((*parsed)["k19999"], 19999);
}

}  // namespace
}  // namespace qvr
