#pragma once
// Validation of caption tracks.
//
// Every caption track attached to an upload passes through
// `validate_caption_tracks` before anything is stored: at most ten local
// SubRip (.srt) or WebVTT (.vtt) files, each with a language code and a
// display name, each UTF-8 text with at least one well-formed cue timing
// line, pinned by the SHA-256 of its exact bytes. The caption upload later
// re-reads a file with `read_caption_bytes` and refuses it if the digest
// changed, so what is uploaded is what was validated.
//
// Errors: errors::InvalidInput with the user's message; the first broken
// rule ends the call. Nothing is changed on disk.
// Thread-safety: pure functions (they read files).

#include <cstdint>
#include <string>
#include <vector>

#include "text/json_text.h"

namespace vu::captions {

// Largest accepted caption file, in bytes (100 MiB).
inline constexpr std::int64_t kMaxCaptionBytes = 104857600;
// Most tracks in one list.
inline constexpr std::size_t kMaxCaptionTracks = 10;

// A validated caption track.
struct CaptionTrack {
  std::string path;      // absolute, every symbolic link resolved
  std::string language;  // as given (letter case kept)
  std::string name;      // trimmed display name
  std::string sha256;    // of the raw bytes, BOM and line endings included

  text::Json to_json() const;  // keys in the order above
  friend bool operator==(const CaptionTrack&, const CaptionTrack&) = default;
};

// `tracks` must be a JSON list of objects with `path`, `language` and an
// optional `name`; returns the records in the same order.
std::vector<CaptionTrack> validate_caption_tracks(const text::Json& tracks);

// Reads one caption file whole: it must be a regular file (the last
// component not a symbolic link) of 1 to kMaxCaptionBytes bytes.
std::string read_caption_bytes(const std::string& path);

// Whether a language code has the accepted form: 2-8 ASCII letters, then any
// number of "-" and 1-8 ASCII letters or digits.
bool is_language_code(std::string_view code);

// The parts of the timed-text grammar, exposed for tests and for callers that
// pre-check files. `text` is UTF-8 with line breaks already normalised to LF.
bool has_webvtt_header(std::string_view text);
bool has_cue_timing_line(std::string_view text);

}  // namespace vu::captions
