/*
 * Checks the JSON text helpers by exact output: format_real's shortest round-trip form for reals,
 * string escaping, refusal of bad UTF-8, and parse_json's depth, syntax and range limits. The same
 * value goes through three writers: the stored single-line form, the indented command-line form,
 * and the key-sorted form. The stored and command-line forms keep the order in which keys were
 * inserted, while the sorted form reorders keys by code point. Failures are expected as
 * errors::LocalError when writing and JsonDecodeError when parsing.
 */
#include "text/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vu::text {
namespace {

TEST(JsonText, RealsPrintInShortestRoundTripForm) {
  // Whole numbers keep a trailing .0 so they read back as reals. The table puts the switch to
  // exponent form on both sides: 0.0001 stays plain but 0.00001 becomes 1e-05, and
  // 9999999999999998.0 stays plain but 1e16 becomes 1e+16, with a signed exponent of at least two
  // digits.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1734312345.5, "1734312345.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
  };
  // The expected text doubles as the failure message, so a mismatch names its case.
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_real(value), expected) << expected;
  // Infinity and NaN have no JSON form, so both are refused rather than printed.
  EXPECT_THROW(format_real(std::numeric_limits<double>::infinity()), errors::LocalError);
  EXPECT_THROW(format_real(std::nan("")), errors::LocalError);
}

TEST(JsonText, CommandLineAndStoredForms) {
  // Keys go in as b before a, which shows the stored and command-line forms keeping insertion
  // order and the sorted form changing it.
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({true, nullptr, 2.0, "标题"});
  value["empty_list"] = Json::array();
  value["empty_object"] = Json::object();
  value["nested"] = {{"z", -3}};
  // Items are separated by ", " and keys by ": ", empty containers print as [] and {}, non-ASCII
  // text is written raw, and the real 2.0 keeps its .0.
  EXPECT_EQ(to_stored_text(value),
            R"({"b": 1, "a": [true, null, 2.0, "标题"], "empty_list": [], "empty_object": {}, "nested": {"z": -3}})");
  // Two spaces per level, yet empty containers still print inline.
  EXPECT_EQ(to_cli_text(value), R"({
  "b": 1,
  "a": [
    true,
    null,
    2.0,
    "标题"
  ],
  "empty_list": [],
  "empty_object": {},
  "nested": {
    "z": -3
  }
})");
  EXPECT_EQ(to_sorted_text(value),
            R"({"a": [true, null, 2.0, "标题"], "b": 1, "empty_list": [], "empty_object": {}, "nested": {"z": -3}})");
}

TEST(JsonText, EscapesOnlyQuotesBackslashesAndControls) {
  Json value = std::string("q\" b\\ n\n t\t r\r x\x01 del\x7f é \xe2\x80\xa8");
  EXPECT_EQ(to_stored_text(value), "\"q\\\" b\\\\ n\\n t\\t r\\r x\\u0001 del\x7f é \xe2\x80\xa8\"");
  EXPECT_EQ(to_stored_text(Json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

TEST(JsonText, SortedKeysUseCodePointOrder) {
  Json value = Json::object();
  value["é"] = 1;   // U+00E9
  value["z"] = 2;
  value["Z"] = 3;
  value["中"] = 4;  // U+4E2D
  value["😀"] = 5;  // U+1F600, after every BMP character
  // Uppercase Z (0x5A) sorts before z, and é, 中 and the emoji follow in rising code point order,
  // with no case folding or locale.
  EXPECT_EQ(to_sorted_text(value), R"({"Z": 3, "z": 2, "é": 1, "中": 4, "😀": 5})");
}

TEST(JsonText, InvalidUtf8IsRefusedBeforeWriting) {
  // A byte that is never valid, a lead byte cut short, an encoded surrogate and an overlong form.
  const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */};
  for (const auto& text : bad) {
    EXPECT_THROW(to_stored_text(Json(text)), errors::LocalError);
    Json object = Json::object();
    // The same bad text used as a key must also be refused, so the check covers keys as well as
    // values.
    object[text] = 1;
    EXPECT_THROW(to_cli_text(object), errors::LocalError);
  }
}

TEST(JsonText, ParseRefusesDeepNestingAndBadText) {
  // kMaxJsonDepth nested arrays is the deepest text accepted; one more level is refused.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(deep));
  std::string deeper(kMaxJsonDepth + 1, '[');
  deeper += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json(deeper), JsonDecodeError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json("[\"" + std::string(500, '[') + "\"]"));
  // A key with no value is a syntax error.
  EXPECT_THROW(parse_json("{\"a\": }"), JsonDecodeError);
  EXPECT_THROW(parse_json("[\"\xff\"]"), JsonDecodeError);
  EXPECT_THROW(parse_json(""), JsonDecodeError);
  EXPECT_THROW(parse_json(R"({"x": 1e400})"), JsonDecodeError);  // out of range is not JSON we can use
  // A bare top-level number overflowing to infinity is refused the same way as one inside an
  // object.
  EXPECT_THROW(parse_json("-1e400"), JsonDecodeError);
}

TEST(JsonText, ParseKeepsOrderAndLastDuplicate) {
  // For the duplicate z, the last value wins but the key keeps the place of its first appearance,
  // and r's 1.0 comes back out as a real.
  Json value = parse_json(R"({"z": 1, "a": 2, "z": 3, "r": 1.0})");
  EXPECT_EQ(to_stored_text(value), R"({"z": 3, "a": 2, "r": 1.0})");
}

}  // namespace
}  // namespace vu::text
