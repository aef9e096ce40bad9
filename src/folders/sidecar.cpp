/*
 * Turns a sidecar file's bytes into a JSON value. read_sidecar opens the file relative to a
 * directory descriptor, checks that it is a regular file within the size limit, reads it, and
 * picks the JSON reader or parse_yaml by suffix; the result must be an object. parse_yaml first
 * counts documents with an event-only parser, then loads the single document as a yaml-cpp node
 * tree and hands it to a Converter. The Converter walks the tree recursively and resolves plain
 * scalars through plain_scalar's chain of tests: null, boolean, integer, real and timestamp. Its
 * node count runs across the whole walk, so alias expansions all count toward one limit.
 */
#include "folders/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "text/unicode.h"

namespace vu::folders {

using text::Json;
using text::JsonDecodeError;

namespace {

// Matches each form in lowercase, in Title case (only the first letter raised) and in all
// capitals, but never mixed case: for "true", the texts "true", "True" and "TRUE" match, while
// "tRUE" does not. Each form must be non-empty, because title[0] is written.
bool any_of_forms(const std::string& text, std::initializer_list<const char*> lower_forms) {
  for (const char* form : lower_forms) {
    std::string title = form, upper = form;
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text == form || text == title || text == upper) return true;
  }
  return false;
}

// The value of one digit of base 2 to 16; 99 for anything else.
int digit_value(char c) {
  // Letters above 'f' are not hex digits, so they get 99. That value is at least every base, so
  // digits() rejects them. For example, 'B' gives 'b' - 'a' + 10 = 11.
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isdigit(u) ? c - '0' : std::isxdigit(u) ? std::tolower(u) - 'a' + 10 : 99;
}

// Digits of `base` with underscores between them; at least one digit.
bool digits(std::string_view text, int base) {
  // Underscores are skipped in any position, leading and trailing included, so "_1_" passes here.
  // integer_of refuses a leading underscore only when there is no base prefix.
  bool any = false;
  for (char c : text) {
    if (c == '_') continue;
    if (digit_value(c) >= base) return false;
    any = true;
  }
  return any;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_') out.push_back(c);
  return out;
}

// Gives nullopt when the text is not a YAML 1.1 integer, so plain_scalar goes on to real_of. After
// an optional sign, the base comes from the prefix: "0x", "0o", "0b", then any other leading zero
// as octal. So "017" gives 15, and "09" gives nullopt because 9 is not an octal digit; real_of
// then refuses it too, since it has no dot. A lone "0" is one character and is read as decimal.
std::optional<Json> integer_of(const std::string& text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view number = body;
  // The two-character prefixes are tested before the bare leading zero. Otherwise "0x1F" would be
  // read as octal "x1F" and rejected.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16, number = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8, number = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2, number = body.substr(2);
  else if (body.size() > 1 && body[0] == '0') base = 8, number = body.substr(1);
  else if (body.empty() || body[0] == '_') return std::nullopt;
  if (!digits(number, base)) return std::nullopt;
  // errno is cleared first so that an ERANGE seen afterwards can only come from this strtoull.
  errno = 0;
  const std::string clean = without_underscores(number);
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(clean.c_str(), &end, base);
  if (*end != '\0') return std::nullopt;
  // On overflow, the magnitude is rebuilt as a double: decimal text through strtod, other bases
  // digit by digit. For example, 0x1_0000_0000_0000_0000 becomes 18446744073709551616.0.
  if (errno == ERANGE) {
    // Beyond 64 bits: still a number (never text), as close as a real gets.
    double value = 0;
    if (base == 10) {
      value = std::strtod(clean.c_str(), nullptr);
    } else {
      for (char c : clean) value = value * base + digit_value(c);
    }
    return Json(negative ? -value : value);
  }
  // A negative magnitude may reach 2^63, one past LLONG_MAX. 0ULL - magnitude wraps to the
  // two's-complement pattern, so "-9223372036854775808" gives LLONG_MIN. A larger magnitude that
  // still fits in 64 bits gives nullopt; real_of then refuses it for lack of a dot, and the text
  // stays a string.
  if (negative) {
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) return std::nullopt;
    return Json(static_cast<long long>(0ULL - magnitude));
  }
  // Values from LLONG_MAX + 1 up to ULLONG_MAX stay exact as an unsigned Json integer.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return Json(magnitude);
  return Json(static_cast<long long>(magnitude));
}

// Accepts only YAML's spelled infinities in three casings, and unsigned NaN. Any other text is
// checked against the grammar below before strtod sees it, so strtod's own extras, such as hex
// floats, "inf" or leading blanks, never get through. Examples: "1_000.5" gives 1000.5, "1e3"
// gives 1000.0, ".5" gives 0.5, "5." gives 5.0, and "12" gives nullopt because it has neither a
// dot nor an exponent.
std::optional<Json> real_of(const std::string& text) {
  for (const char* inf : {".inf", ".Inf", ".INF"}) {
    if (text == inf || text == std::string("+") + inf) return Json(std::numeric_limits<double>::infinity());
    if (text == std::string("-") + inf) return Json(-std::numeric_limits<double>::infinity());
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"})
    if (text == nan) return Json(std::numeric_limits<double>::quiet_NaN());
  // [sign] digits-with-underscores [. digits] [e [sign] digits], with a dot
  // or an exponent, and at least one digit before the exponent.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool mantissa = false, dot = false, exponent = false;
  // An underscore counts only after a first digit. A second dot stops the scan, and the end check
  // below then refuses the text, as with "1.2.3".
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) mantissa = true;
    else if (c == '_' && mantissa) continue;
    else if (c == '.' && !dot) dot = true;
    else break;
  }
  if (!mantissa) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // An 'e' with no digits after it, as in "1e" or "1e+", refuses the whole text.
    if (i == start) return std::nullopt;
    exponent = true;
  }
  if (i != text.size() || (!dot && !exponent)) return std::nullopt;
  const std::string clean = without_underscores(text);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return Json(value);
}

// YYYY-MM-DD, optionally followed by a time ("t", "T" or blanks, then
// HH:MM:SS with fraction and zone): YAML 1.1 timestamps.
bool is_timestamp(const std::string& text) {
  // The year is exactly four digits; the month and the day are one or two digits each.
  auto digit_run = [&](std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t k = from; k < from + count; ++k)
      if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
    return true;
  };
  if (!digit_run(0, 4) || text.size() < 8 || text[4] != '-') return false;
  std::size_t i = 5;
  const std::size_t month = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i - month < 1 || i - month > 2 || i >= text.size() || text[i] != '-') return false;
  const std::size_t day = ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i - day < 1 || i - day > 2) return false;
  // For a date alone, i - month == 5 means "MM-DD" with both parts two digits. Single-digit parts
  // such as YYYY-M-D are accepted only when a time follows.
  if (i == text.size()) return i - month == 5;  // a date alone is YYYY-MM-DD exactly
  if (text[i] != 't' && text[i] != 'T' && text[i] != ' ' && text[i] != '\t') return false;
  while (i < text.size() && (text[i] == 't' || text[i] == 'T' || text[i] == ' ' || text[i] == '\t')) ++i;
  // hour:minute:second, the rest (fraction, zone) is not looked at closely.
  const std::size_t hour = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // Minutes and seconds must be exactly two digits each, after colons; whatever follows the
  // seconds is accepted without checks.
  return i - hour >= 1 && i - hour <= 2 && i < text.size() && text[i] == ':' && digit_run(i + 1, 2) &&
         i + 3 < text.size() && text[i + 3] == ':' && digit_run(i + 4, 2);
}

// An empty value is null. Null and the booleans are tried first, so "on" and "No" never stay text.
// Integers come before reals, but real_of refuses undotted digits anyway. Text that passes none of
// the tests is returned as a string.
Json plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || any_of_forms(text, {"null"})) return nullptr;
  if (any_of_forms(text, {"yes", "true", "on"})) return true;
  if (any_of_forms(text, {"no", "false", "off"})) return false;
  if (auto integer = integer_of(text)) return *integer;
  if (auto real = real_of(text)) return *real;
  if (is_timestamp(text)) return Json{{"yaml_timestamp", text}};
  return text;
}

// Use one Converter per document: nodes_ counts every node visited in the recursion. A node
// reached through several aliases is converted, and counted, once per reference.
class Converter {
 public:
  // parse_yaml passes depth 1, and each child gets depth + 1. Both limits are checked before the
  // node itself is looked at.
  Json convert(const YAML::Node& node, int depth) {
    if (depth > text::kMaxJsonDepth) throw JsonDecodeError("YAML nesting is too deep");
    if (++nodes_ > kMaxYamlNodes) throw JsonDecodeError("YAML document expands to too many nodes");
    const std::string& tag = node.Tag();
    // Only a scalar tagged "?" goes through plain_scalar; a "!" scalar is kept as text. Any other
    // non-empty tag is refused.
    const bool plain = tag == "?";
    if (!plain && tag != "!" && !tag.empty()) throw JsonDecodeError("YAML tags are not accepted");
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        if (!text::is_valid_utf8(node.Scalar())) throw JsonDecodeError("YAML text is not UTF-8");
        return plain ? plain_scalar(node.Scalar()) : Json(node.Scalar());
      case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        Json out = Json::object();
        // The set catches repeated keys, which out[name] would otherwise silently overwrite.
        std::set<std::string> seen;
        for (const auto& item : node) {
          const YAML::Node& key = item.first;
          if (!key.IsScalar()) throw JsonDecodeError("YAML keys must be text");
          // Keys are never resolved: a plain key such as "yes" or "10" stays that string. A key
          // with an empty tag is refused here, although values accept one.
          if (key.Tag() != "?" && key.Tag() != "!") throw JsonDecodeError("YAML tags are not accepted");
          const std::string& name = key.Scalar();
          if (!text::is_valid_utf8(name)) throw JsonDecodeError("YAML text is not UTF-8");
          if (!seen.insert(name).second) throw JsonDecodeError("YAML mapping repeats a key");
          out[name] = convert(item.second, depth + 1);
        }
        return out;
      }
      default:
        throw JsonDecodeError("YAML node of an unknown kind");
    }
  }

 private:
  std::size_t nodes_ = 0;
};

// Takes a document's events and keeps none: used only to count documents.
class Ignore : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// How many documents the stream holds, counting no further than two.
// YAML::LoadAll is not used: on some malformed streams (a stray "," before a
// flow collection) yaml-cpp 0.7 reports a new empty document forever without
// consuming anything, so LoadAll never returns and grows until memory runs
// out; one such file in a watch folder would hang every scan.
int documents_in(const std::string& source) {
  // HandleNextDocument returns false at the end of the stream. Stopping at two is enough for
  // parse_yaml to tell none, one or several apart, and it bounds the loop. Syntax errors surface
  // as YAML::Exception from the parser.
  std::istringstream input(source);
  YAML::Parser parser(input);
  Ignore ignore;
  int count = 0;
  while (count < 2 && parser.HandleNextDocument(ignore)) ++count;
  return count;
}

}  // namespace

// UTF-8 is checked on the whole source here, and on each scalar and key in Converter. The text is
// parsed twice: first event by event to count documents, then with YAML::Load, which runs only for
// exactly one document. Any yaml-cpp exception from either pass becomes a JsonDecodeError with a
// "YAML: " prefix.
Json parse_yaml(std::string_view source) {
  if (!text::is_valid_utf8(source)) throw JsonDecodeError("YAML text is not UTF-8");
  const std::string text(source);
  try {
    const int documents = documents_in(text);
    // An empty file (or one of comments only) is an empty document: null.
    if (documents == 0) return nullptr;
    // Since counting stops at two, 2 here means two or more documents.
    if (documents != 1) throw JsonDecodeError("a sidecar holds exactly one YAML document");
    return Converter().convert(YAML::Load(text), 1);
  } catch (const YAML::Exception& e) {
    throw JsonDecodeError(std::string("YAML: ") + e.what());
  }
}

// O_NOFOLLOW makes openat fail on a symbolic link. O_NONBLOCK keeps the open from waiting on a
// FIFO, which fstat then refuses as not regular. Size is checked twice: first from fstat, then on
// the bytes actually read.
Json read_sidecar(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) errors::throw_errno("open sidecar");
  files::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) errors::throw_errno("fstat sidecar");
  if (!S_ISREG(info.st_mode)) throw errors::OsError(EINVAL, "sidecar is not a regular file");
  if (static_cast<std::size_t>(info.st_size) > kMaxSidecarBytes) throw errors::InvalidInput("元数据文件超过 1 MiB");
  // Read one byte past the limit: a file that grew after the check is
  // refused the same way.
  const std::string content = files::read_all(file.get(), kMaxSidecarBytes + 1);
  if (content.size() > kMaxSidecarBytes) throw errors::InvalidInput("元数据文件超过 1 MiB");
  // The lowercased suffix makes ".JSON" JSON as well. Every other suffix, not only ".yml" and
  // ".yaml", goes to parse_yaml.
  const std::string suffix = text::ascii_lower(files::suffix_of(name));
  Json value = suffix == ".json" ? text::parse_json(content) : parse_yaml(content);
  // An empty YAML file yields null, and is refused here like any other non-object.
  if (!value.is_object()) throw errors::InvalidInput("元数据需为对象");
  return value;
}

}  // namespace vu::folders
