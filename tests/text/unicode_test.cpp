/*
 * Checks the Unicode helpers against exact sets: which code points count as white space, trim and
 * is_blank built on that set, code point counting and UTF-8 checks, decimal digit values across
 * scripts, NFC composition, and lowercasing limited to ASCII.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace vu::text {
namespace {

TEST(Unicode, WhiteSpaceClassIsExact) {
  // The accepted set includes the separators 0x1C–0x1F, 0x85 and the no-break spaces. Zero-width
  // space 0x200B, 0xFEFF and 0x2060 must not count, nor must 0x180E.
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t others[] = {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0xFEFF, 0x180E, 0x2060, U'a', U'中'};
  for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, TrimAndBlank) {
  EXPECT_EQ(trim("  English  "), "English");
  EXPECT_EQ(trim("\u3000\u00a0标题\t\n"), "标题");
  // Zero-width space is not white space, so trim leaves it at both ends.
  EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_TRUE(is_blank(""));
  // A blank text may be made only of non-ASCII spaces such as U+2028 and U+3000.
  EXPECT_TRUE(is_blank("\u2028 \u3000"));
  EXPECT_FALSE(is_blank("\u200b"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Unicode, CountsCodePointsAndChecksUtf8) {
  EXPECT_EQ(code_point_count("abc"), 3u);
  EXPECT_EQ(code_point_count("标题😀"), 3u);
  EXPECT_TRUE(is_valid_utf8("标题😀"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xe6\xa0"));
  // decode_utf8 does not throw on a bad byte: 0xFF becomes U+FFFD and decoding goes on.
  EXPECT_EQ(decode_utf8("a\xffz"), U"a\uFFFDz");
  EXPECT_EQ(encode_utf8(U"标😀"), "标😀");
}

TEST(Unicode, DecimalDigitsOfEveryScript) {
  // Only general category Nd counts. 0x1D7CE and 0x1D7D8 both give 0 because the mathematical
  // digit block repeats 0–9 in several styles.
  const std::pair<char32_t, int> digits[] = {
      {U'0', 0}, {U'9', 9}, {0x0663, 3} /* Arabic-Indic */, {0x0969, 3} /* Devanagari */,
      {0xFF15, 5} /* fullwidth */, {0x1D7CE, 0} /* math bold zero */, {0x1D7D8, 0} /* double-struck zero */,
      {0x1D7FF, 9},
  };
  for (const auto& [c, value] : digits) EXPECT_EQ(digit_value(c), value) << std::hex << static_cast<unsigned>(c);
  EXPECT_EQ(digit_value(U'a'), std::nullopt);
  EXPECT_EQ(digit_value(0x00B2), std::nullopt);  // superscript two is No, not Nd
  EXPECT_EQ(digit_value(0x2160), std::nullopt);  // Roman numeral one is Nl
}

TEST(Unicode, NfcAndAsciiLower) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("\u00e9"), "\u00e9");
  // Unlike decode_utf8, nfc refuses invalid UTF-8 instead of substituting.
  EXPECT_THROW(nfc("\xff"), errors::LocalError);
  // Only A–Z are lowered, so É keeps its case.
  EXPECT_EQ(ascii_lower("zh-HANS.MP4 É"), "zh-hans.mp4 É");
}

}  // namespace
}  // namespace vu::text
