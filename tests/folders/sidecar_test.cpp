/*
 * Tests the sidecar reader. parse_yaml turns YAML into JSON values, types plain scalars the YAML
 * 1.1 way, and refuses anything beyond plain data with a JsonDecodeError. read_sidecar opens a
 * name relative to a directory descriptor without following links, picks the parser by suffix
 * regardless of case, and enforces the size limit and the object shape.
 */
#include "folders/sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>

#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "support/test_support.h"

namespace vu::folders {
namespace {

using text::Json;

TEST(Sidecar, PlainYamlScalarsResolveAsYaml11Data) {
  // Each plain scalar after "v: " maps to the value shown. The cases cover YAML 1.1 booleans in
  // several cases, octal with a leading 0 as well as 0o, underscores in numbers, and timestamps
  // wrapped in a yaml_timestamp object. Near-misses such as 08, 0x, 1:30 and 2026-1-2 stay
  // strings.
  const std::pair<const char*, Json> cases[] = {
      {"yes", true},         {"No", false},          {"ON", true},           {"off", false},
      {"True", true},        {"~", nullptr},         {"null", nullptr},      {"", nullptr},
      {"NULL", nullptr},     {"42", 42},             {"-17", -17},           {"+5", 5},
      {"1_000", 1000},       {"0x10", 16},           {"0o17", 15},           {"017", 15},
      {"0b101", 5},          {"0", 0},               {"1e3", 1000.0},        {"1.5", 1.5},
      {"-2.5e-1", -0.25},    {"1.", 1.0},            {"08", "08"},           {"0x", "0x"},
      {"1:30", "1:30"},      {"yes please", "yes please"},
      {"2026-01-02", Json{{"yaml_timestamp", "2026-01-02"}}},
      {"2026-1-2 10:00:00", Json{{"yaml_timestamp", "2026-1-2 10:00:00"}}},
      {"2026-1-2", "2026-1-2"},
      {"99999999999999999999", 1e20},  // beyond 64 bits: still no text
  };
  for (const auto& [plain, expected] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(parse_yaml(std::string("v: ") + plain)["v"], expected);
  }
  // .inf and .NaN become the special double values, which cannot be compared with EXPECT_EQ.
  EXPECT_TRUE(std::isinf(parse_yaml("v: .inf")["v"].get<double>()));
  EXPECT_TRUE(std::isnan(parse_yaml("v: .NaN")["v"].get<double>()));
  // Quoted and block scalars stay text.
  EXPECT_EQ(parse_yaml("a: 'yes'\nb: \"0x10\"\nc: |\n  ~\n"), (Json{{"a", "yes"}, {"b", "0x10"}, {"c", "~\n"}}));
  // Nested plain data, aliases as copies.
  EXPECT_EQ(parse_yaml("tags: &t [a, 1]\nmore: *t\ncaptions:\n  - {path: x.srt, language: en}\n"),
            (Json{{"tags", {"a", 1}}, {"more", {"a", 1}}, {"captions", {{{"path", "x.srt"}, {"language", "en"}}}}}));
}

TEST(Sidecar, YamlThatIsNotPlainDataIsRefused) {
  // 250 nested brackets go past the depth limit, while the 150 in the next test stay within it.
  std::string deep;
  for (int i = 0; i < 250; ++i) deep += "[";
  for (int i = 0; i < 250; ++i) deep += "]";
  // Level a holds ten scalars, and each of levels b to h lists ten aliases to the level before.
  // Expanding aliases as copies would give 10^8 scalars at level h.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level)
    bomb += std::string(1, level) + ": &" + level + " [*" + char(level - 1) + ", *" + char(level - 1) + ", *" +
            char(level - 1) + ", *" + char(level - 1) + ", *" + char(level - 1) + ", *" + char(level - 1) + ", *" +
            char(level - 1) + ", *" + char(level - 1) + ", *" + char(level - 1) + ", *" + char(level - 1) + "]\n";
  const std::pair<const char*, std::string> cases[] = {
      {"duplicate key", "title: a\ntitle: b\n"},
      {"two documents", "title: a\n---\ntitle: b\n"},
      {"custom tag", "title: !shell rm\n"},
      {"core tag", "title: !!str 5\n"},
      {"tagged mapping", "!!map {a: 1}\n"},
      {"mapping key", "? [a, b]\n: 1\n"},
      {"syntax", "title: [unclosed\n"},
      {"stray comma (yaml-cpp's LoadAll never returns on it)", ",{"},
      {"not UTF-8", "title: \xff\n"},
      {"too deep", deep},
      {"alias bomb", bomb},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Every refusal is a JsonDecodeError, the same type as malformed JSON.
    EXPECT_THROW(parse_yaml(text), text::JsonDecodeError);
  }
}

TEST(Sidecar, AnEmptyYamlDocumentIsNull) {
  // Empty and comment-only documents both give null rather than an empty object.
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# nothing yet\n").is_null());
  std::string nested = "v: ";
  for (int i = 0; i < 150; ++i) nested += "[";
  for (int i = 0; i < 150; ++i) nested += "]";
  EXPECT_TRUE(parse_yaml(nested)["v"].is_array());  // within the depth limit
}

TEST(Sidecar, FilesBySuffixSizeAndShape) {
  testing::TempDir tmp;
  // read_sidecar takes this directory descriptor and a file name relative to it.
  const files::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  testing::write_file(tmp / "a.json", R"({"title": "T", "made_for_kids": false})");
  // The suffix match ignores case, so .YAML is read as YAML and "no" becomes false.
  testing::write_file(tmp / "a.YAML", "title: T\nmade_for_kids: no\n");
  testing::write_file(tmp / "list.yml", "- a\n");
  testing::write_file(tmp / "empty.yaml", "");
  // A payload of kMaxSidecarBytes plus the JSON wrapper is over the limit.
  testing::write_file(tmp / "big.json", "{\"d\": \"" + std::string(kMaxSidecarBytes, 'x') + "\"}");
  // 1e400 does not fit a double and is refused as a decode error.
  testing::write_file(tmp / "bad.json", "{\"x\": 1e400}");
  std::filesystem::create_symlink(tmp / "a.json", tmp / "link.json");
  EXPECT_EQ(read_sidecar(dir.get(), "a.json"), (Json{{"title", "T"}, {"made_for_kids", false}}));
  EXPECT_EQ(read_sidecar(dir.get(), "a.YAML"), (Json{{"title", "T"}, {"made_for_kids", false}}));
  // A list and an empty YAML file both parse but fail the object check.
  EXPECT_EQ(testing::message_of([&] { read_sidecar(dir.get(), "list.yml"); }), "invalid_input: 元数据需为对象");
  EXPECT_EQ(testing::message_of([&] { read_sidecar(dir.get(), "empty.yaml"); }), "invalid_input: 元数据需为对象");
  EXPECT_EQ(testing::message_of([&] { read_sidecar(dir.get(), "big.json"); }), "invalid_input: 元数据文件超过 1 MiB");
  EXPECT_THROW(read_sidecar(dir.get(), "bad.json"), text::JsonDecodeError);
  // The symbolic link is not followed, and opening it fails with a system error.
  EXPECT_THROW(read_sidecar(dir.get(), "link.json"), std::system_error);
}

}  // namespace
}  // namespace vu::folders
