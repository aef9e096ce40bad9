#pragma once
// Unicode text helpers over UTF-8 `std::string`s (utf8proc underneath).
//
// Lengths count code points. White space is the fixed class of this system:
// U+0009-000D, 001C-001F, 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F,
// 205F, 3000 (not U+200B, not U+FEFF). A "decimal digit" is any character of
// category Nd. Functions that decode treat each invalid byte as U+FFFD; use
// `is_valid_utf8` where invalid text must be refused.
// Thread-safety: all functions are pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vu::text {

bool is_valid_utf8(std::string_view text) noexcept;
std::u32string decode_utf8(std::string_view text);
// The code point starting at byte `pos`; `length` receives its byte count.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t* length);
std::string encode_utf8(std::u32string_view text);
std::size_t code_point_count(std::string_view text);

bool is_space(char32_t c) noexcept;
// Removes white space from both ends.
std::string trim(std::string_view text);
// True when the text holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text);

bool is_decimal_digit(char32_t c) noexcept;
// The value 0-9 of a decimal digit of any script; nullopt for other characters.
std::optional<int> digit_value(char32_t c) noexcept;

// Unicode normalisation form C. Throws LocalError on invalid UTF-8.
std::string nfc(std::string_view text);
// Full Unicode case folding (for case-insensitive comparison). Throws
// LocalError on invalid UTF-8.
std::string casefold(std::string_view text);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace vu::text
