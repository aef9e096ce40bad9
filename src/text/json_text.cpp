/*
 * Serialises JSON values by walking the tree recursively, with a layout choice (indented or one
 * line) and a key-order choice (insertion or sorted) selecting among the three public text forms.
 * Strings are checked for valid UTF-8 before any of their bytes are written, and reals go through
 * format_real. Parsing first scans the raw text for nesting depth, so an over-deep document is
 * refused before the library builds a tree, and every library exception becomes JsonDecodeError.
 */
#include "text/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "text/unicode.h"

namespace vu::text {

namespace {

enum class Layout { indented, one_line };
enum class KeyOrder { insertion, sorted };

// The whole string is validated first, so invalid text throws before any of it is appended; bytes
// 0x80 and above pass through unchanged, keeping non-ASCII characters as themselves.
void write_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw errors::LocalError("JSON text must be valid UTF-8");
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_value(std::string& out, const Json& v, Layout layout, KeyOrder order, int level) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_real(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        // The indented layout puts each element on its own line, so only one-line output needs the
        // space after the comma.
        if (!first) out += layout == Layout::indented ? "," : ", ";
        first = false;
        if (layout == Layout::indented) newline(out, level + 1);
        write_value(out, element, layout, order, level + 1);
      }
      if (layout == Layout::indented) newline(out, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Iterators are collected so sorting changes only the output order, not the value; keys
      // compare as bytes, which for UTF-8 matches code-point order.
      std::vector<Json::const_iterator> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
      if (order == KeyOrder::sorted)
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out.push_back('{');
      bool first = true;
      for (const auto& it : items) {
        if (!first) out += layout == Layout::indented ? "," : ", ";
        first = false;
        if (layout == Layout::indented) newline(out, level + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), layout, order, level + 1);
      }
      if (layout == Layout::indented) newline(out, level);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  // Binary and discarded values have no JSON text and fall through to this error.
  throw errors::LocalError("value cannot be written as JSON");
}

std::string write(const Json& v, Layout layout, KeyOrder order) {
  std::string out;
  write_value(out, v, layout, order, 0);
  return out;
}

// Deepest nesting of arrays and objects in a JSON text, ignoring brackets
// inside strings. Stops counting once the limit is passed.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets within strings are skipped, and backslash escapes are tracked so an escaped quote
    // does not end the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returning as soon as the limit is passed stops the scan early; past that point the exact
      // depth no longer matters to the caller.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

std::string format_real(double value) {
  if (!std::isfinite(value)) throw errors::LocalError("a JSON number must be finite");
  // Shortest digits that read back as the same double, then laid out the
  // way the stored formats have always printed them.
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back exactly, for
  // example 1234.5 gives "1.2345e+03".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) throw errors::LocalError("cannot format number");
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // The exponent text may start with '+', which from_chars does not accept for integers, so it is
  // skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // Worked cases: 1234.5 has exponent 3 and point 4, giving "1234.5"; 100.0 has digits "1" and
  // point 3, giving "100.0"; 0.0001 has point -3, giving "0.0001"; 0.00001 has point -4, giving
  // "1e-05"; 1e16 has point 17, giving "1e+16".
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = sign;
  if (point > 16 || point < -3) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string to_cli_text(const Json& value) { return write(value, Layout::indented, KeyOrder::insertion); }
std::string to_stored_text(const Json& value) { return write(value, Layout::one_line, KeyOrder::insertion); }
std::string to_sorted_text(const Json& value) { return write(value, Layout::one_line, KeyOrder::sorted); }

Json parse_json(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth)
    throw JsonDecodeError("JSON nesting is too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number out of range ("1e400") raises another of
    // the library's errors, and it is just as much "not JSON we can use".
    throw JsonDecodeError(e.what());
  }
}

}  // namespace vu::text
