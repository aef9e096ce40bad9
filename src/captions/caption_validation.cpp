/*
 * Validates caption track lists one track at a time; the first broken rule throws. Each track's
 * fields are checked for shape, language code, trimmed name length and per-language name
 * uniqueness. Then its suffix is checked and the file is read through `read_caption_bytes`. The
 * text must be UTF-8; a BOM is skipped and CR or CRLF become LF. Then a .vtt file must start with
 * a WEBVTT header, and every file needs one cue timing line. The timing grammar is a chain of
 * `take_*` helpers. Each returns the position after its match or nullopt, and `cue_at` links them.
 */
#include "captions/caption_validation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "crypto/sha256.h"
#include "errors/errors.h"
#include "files/file_descriptor.h"
#include "files/paths.h"
#include "text/unicode.h"

namespace vu::captions {

namespace {

using errors::InvalidInput;

constexpr const char* kNotRegular = "字幕必须是非空普通文件，且不能为符号链接或超过 100 MiB";
constexpr const char* kEmptyOrLarge = "字幕文件为空或超过 100 MiB";
constexpr const char* kUnreadable = "字幕文件不存在或无法读取";

// Decodes one code point at `pos` and stores its byte length in `length`.
char32_t peek(std::string_view text, std::size_t pos, std::size_t* length) {
  return text::decode_at(text, pos, length);
}

// The digit is tested as a decoded code point, and its whole byte length is skipped.
std::optional<std::size_t> take_digit(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t n = 0;
  if (!text::is_decimal_digit(peek(text, pos, &n))) return std::nullopt;
  return pos + n;
}

// Matches one byte from `allowed`.
std::optional<std::size_t> take_char(std::string_view text, std::size_t pos, std::string_view allowed) {
  if (pos < text.size() && allowed.find(text[pos]) != std::string_view::npos) return pos + 1;
  return std::nullopt;
}

// Minutes, seconds and milliseconds: [0-5]d:[0-5]d[.,]ddd
std::optional<std::size_t> take_clock(std::string_view text, std::size_t pos) {
  // Accepts "01:02.345" as well as "59:59,999", so both the WebVTT "." and the SubRip ","
  // separators pass.
  auto p = take_char(text, pos, "012345");
  if (p) p = take_digit(text, *p);
  if (p) p = take_char(text, *p, ":");
  if (p) p = take_char(text, *p, "012345");
  if (p) p = take_digit(text, *p);
  if (p) p = take_char(text, *p, ".,");
  for (int i = 0; i < 3 && p; ++i) p = take_digit(text, *p);
  return p;
}

// A timestamp: optional hours of two or more digits and ":", then the clock.
std::optional<std::size_t> take_timestamp(std::string_view text, std::size_t pos) {
  // Counts leading digits greedily. "00:01:02,003" has 2 digits then ':', so the clock is read
  // from "01:02,003". For "01:02.345", the hours attempt fails at "02.345", so the clock is
  // retried from `pos` and succeeds.
  std::size_t p = pos;
  int digits = 0;
  while (auto next = take_digit(text, p)) {
    p = *next;
    ++digits;
  }
  if (digits >= 2 && p < text.size() && text[p] == ':')
    if (auto end = take_clock(text, p + 1)) return end;
  return take_clock(text, pos);
}

std::optional<std::size_t> take_spaces(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  while (p < text.size()) {
    std::size_t n = 0;
    if (!text::is_space(peek(text, p, &n))) break;
    p += n;
  }
  // At least one whitespace code point is required.
  if (p == pos) return std::nullopt;
  return p;
}

bool cue_at(std::string_view text, std::size_t pos) {
  auto p = take_timestamp(text, pos);
  if (p) p = take_spaces(text, *p);
  // The arrow must follow the first timestamp's spacing directly.
  if (p) p = text.substr(*p).starts_with("-->") ? std::optional<std::size_t>(*p + 3) : std::nullopt;
  if (p) p = take_spaces(text, *p);
  if (p) p = take_timestamp(text, *p);
  if (!p) return false;
  // The second timestamp must end the text or line, or be followed by a space or tab, as when
  // WebVTT cue settings follow.
  return *p == text.size() || text[*p] == '\n' || text[*p] == ' ' || text[*p] == '\t';
}

// Never returns false: every failure throws with a message chosen by errno.
bool lstat_ok(const std::string& path, struct stat* info) {
  if (::lstat(path.c_str(), info) == 0) return true;
  // A missing file (or a path through a non-directory) is "not a regular
  // file"; other failures mean it cannot be read.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) throw InvalidInput(kNotRegular);
  throw InvalidInput(kUnreadable);
}

}  // namespace

text::Json CaptionTrack::to_json() const {
  text::Json out = text::Json::object();
  out["path"] = path;
  out["language"] = language;
  out["name"] = name;
  out["sha256"] = sha256;
  return out;
}

bool is_language_code(std::string_view code) {
  // "zh-Hans" passes: 2 letters, then "-" and 4 alphanumerics. "e", "en-" (empty subtag) and
  // "en_US" fail.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](char c) { return letter(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < code.size() && letter(code[i])) ++i;
  if (i < 2 || i > 8) return false;
  while (i < code.size()) {
    if (code[i] != '-') return false;
    std::size_t start = ++i;
    while (i < code.size() && alnum(code[i])) ++i;
    if (i - start < 1 || i - start > 8) return false;
  }
  return true;
}

bool has_webvtt_header(std::string_view text) {
  if (!text.starts_with("WEBVTT")) return false;
  // "WEBVTT" must end the text or be followed by a newline, space or tab, so "WEBVTTX" is refused.
  // Callers strip the BOM first.
  return text.size() == 6 || text[6] == '\n' || text[6] == ' ' || text[6] == '\t';
}

bool has_cue_timing_line(std::string_view text) {
  std::size_t line = 0;
  // Tests the first line and then the start of each line after a '\n'.
  while (true) {
    if (cue_at(text, line)) return true;
    auto next = text.find('\n', line);
    if (next == std::string_view::npos) return false;
    line = next + 1;
  }
}

std::string read_caption_bytes(const std::string& path) {
  files::refuse_nul(path);
  struct stat info {};
  lstat_ok(path, &info);
  // lstat inspects the last component itself, so a link, a non-regular file, an empty file or an
  // oversized file is refused before anything is opened.
  if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode) || info.st_size <= 0 || info.st_size > kMaxCaptionBytes)
    throw InvalidInput(kNotRegular);
  std::string bytes;
  try {
    // O_NOFOLLOW refuses a link swapped in after the lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) errors::throw_errno("open caption");
    files::UniqueFd file(fd);
    // Reading one byte past the limit lets the size check below catch a file that grew after the
    // lstat.
    bytes = files::read_all(file.get(), static_cast<std::size_t>(kMaxCaptionBytes) + 1);
  } catch (const std::system_error&) {
    throw InvalidInput(kUnreadable);
  }
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxCaptionBytes)) throw InvalidInput(kEmptyOrLarge);
  return bytes;
}

std::vector<CaptionTrack> validate_caption_tracks(const text::Json& tracks) {
  if (!tracks.is_array() || tracks.size() > kMaxCaptionTracks)
    throw InvalidInput("captions 必须是最多 10 个字幕轨道的列表");
  std::vector<CaptionTrack> out;
  std::set<std::pair<std::string, std::string>> identities;
  for (const auto& track : tracks) {
    if (!track.is_object()) throw InvalidInput("字幕轨道仅支持 path、language、name 字段");
    // Any key other than path, language and name is refused.
    for (const auto& item : track.items())
      if (item.key() != "path" && item.key() != "language" && item.key() != "name")
        throw InvalidInput("字幕轨道仅支持 path、language、name 字段");

    auto path_it = track.find("path");
    if (path_it == track.end() || !path_it->is_string() || text::is_blank(path_it->get_ref<const std::string&>()))
      throw InvalidInput("字幕路径不能为空");
    const std::string& path = path_it->get_ref<const std::string&>();

    auto language_it = track.find("language");
    if (language_it == track.end() || !language_it->is_string() ||
        !is_language_code(language_it->get_ref<const std::string&>()))
      throw InvalidInput("字幕 language 必须是有效语言代码，例如 zh-Hans 或 en-US");
    const std::string& language = language_it->get_ref<const std::string&>();

    auto name_it = track.find("name");
    // Without `name`, the language string serves as the name.
    const text::Json& name_value = name_it == track.end() ? *language_it : *name_it;
    if (!name_value.is_string()) throw InvalidInput("字幕 name 必须为 1–100 个字符");
    const std::string& raw_name = name_value.get_ref<const std::string&>();
    std::string name = text::trim(raw_name);
    auto length = text::code_point_count(name);
    bool has_control = false;
    // Control bytes are looked for in the untrimmed name, so one anywhere is refused. Length is
    // counted in code points after trimming, so 100 CJK characters are accepted.
    for (char c : raw_name)
      if (static_cast<unsigned char>(c) < 0x20) has_control = true;
    if (length < 1 || length > 100 || has_control) throw InvalidInput("字幕 name 必须为 1–100 个字符");

    // "en" and "EN" with the same trimmed name clash.
    if (!identities.emplace(text::ascii_lower(language), name).second)
      throw InvalidInput("同一语言的字幕轨道名称不能重复");

    const std::string expanded = files::expand_user(path);
    const std::string suffix = text::ascii_lower(files::suffix_of(files::fs::path(expanded).filename().string()));
    if (suffix != ".srt" && suffix != ".vtt") throw InvalidInput("字幕仅支持 SRT 或 VTT 文件");

    const std::string bytes = read_caption_bytes(expanded);

    if (!text::is_valid_utf8(bytes)) throw InvalidInput("字幕必须使用 UTF-8 编码");
    std::string_view content(bytes);
    // The BOM and line endings are removed only for the checks below. The digest at the end is
    // taken over `bytes` unchanged.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    std::string normalised;
    normalised.reserve(content.size());
    // "a\r\nb\rc" becomes "a\nb\nc": a CRLF pair gives one LF, and a lone CR gives one LF.
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\r') {
        normalised.push_back('\n');
        if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
      } else {
        normalised.push_back(content[i]);
      }
    }
    if (suffix == ".vtt" && !has_webvtt_header(normalised)) throw InvalidInput("VTT 字幕缺少 WEBVTT 文件头");
    if (!has_cue_timing_line(normalised)) throw InvalidInput("字幕缺少有效的时间轴提示");

    // The stored path has every symbolic link resolved, while the read above refused only a link
    // as the last component.
    out.push_back(CaptionTrack{files::resolve(expanded).string(), language, name, crypto::sha256_hex(bytes)});
  }
  return out;
}

}  // namespace vu::captions
