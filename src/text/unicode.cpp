/*
 * Wraps utf8proc for decoding, encoding, normalisation and case folding of UTF-8 text. The
 * scanning functions share one decoder that turns each invalid byte into U+FFFD and moves on by
 * one byte, so counting, trimming and decoding continue past bad input; is_valid_utf8 reports it,
 * and the mapping functions throw instead.
 */
#include "text/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "errors/errors.h"

namespace vu::text {

namespace {

// Decodes one code point at `pos`; advances `pos`. Invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool* valid = nullptr) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // A zero or negative result means the bytes at pos do not start a valid sequence; advancing one
  // byte lets the next byte be tried as a fresh start.
  if (n <= 0) {
    pos += 1;
    if (valid) *valid = false;
    return U'\uFFFD';
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  bool valid = true;
  while (pos < text.size() && valid) next_code_point(text, pos, &valid);
  return valid;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // One code point per byte is an upper bound, since each code point takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t* length) {
  std::size_t next = pos;
  char32_t c = next_code_point(text, next);
  *length = next - pos;
  return c;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_uint8_t buffer[4];
  for (char32_t c : text) {
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

bool is_space(char32_t c) noexcept {
  // The set includes 0x1C to 0x1F and the no-break spaces 0xA0 and 0x202F as well as ordinary
  // ASCII whitespace.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
  // Work on byte offsets so that valid text comes back byte for byte.
  std::size_t pos = 0, begin = text.size(), end = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (!is_space(c)) {
      // begin is set only at the first non-space code point while end moves past every later one,
      // so inner spaces stay: "  a b  " gives "a b"; all-space text gives an empty string.
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!is_space(next_code_point(text, pos))) return false;
  return true;
}

bool is_decimal_digit(char32_t c) noexcept {
  // Values above U+10FFFF are not code points and are refused before utf8proc is asked.
  if (c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::optional<int> digit_value(char32_t c) noexcept {
  if (!is_decimal_digit(c)) return std::nullopt;
  // Every run of Nd characters is made of whole blocks of ten that start
  // with the digit zero.
  char32_t first = c;
  while (first > 0 && is_decimal_digit(first - 1)) --first;
  return static_cast<int>((c - first) % 10);
}

namespace {

std::string map_text(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) throw errors::LocalError("text is not valid UTF-8");
  // utf8proc_map allocates the result with malloc, so a unique_ptr takes ownership and frees it
  // after the copy.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string nfc(std::string_view text) { return map_text(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

std::string casefold(std::string_view text) { return map_text(text, UTF8PROC_CASEFOLD); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vu::text
