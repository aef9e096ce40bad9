// Inputs that arrive as files: caption tracks, `enqueue --metadata` files,
// watch-folder sidecars and token files.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_store.h"
#include "captions/caption_validation.h"
#include "cli/enqueue_input.h"
#include "crypto/sha256.h"
#include "errors/errors.h"
#include "folders/sidecar.h"
#include "fuzz_targets.h"
#include "fuzz_support.h"
#include "text/json_text.h"
#include "text/unicode.h"

namespace vu::fuzz {

namespace {

using text::Json;

constexpr std::string_view kValidSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
constexpr std::string_view kValidVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";

Json track(const std::string& path) {
  Json one = Json::object();
  one["path"] = path;
  one["language"] = "en";
  one["name"] = "English";
  return Json::array({one});
}

// What every accepted list of tracks holds, whatever it was made from.
void require_sound_tracks(const std::vector<captions::CaptionTrack>& accepted) {
  std::set<std::pair<std::string, std::string>> identities;
  for (const auto& one : accepted) {
    require(captions::is_language_code(one.language), "an accepted track has a language code");
    require(!one.name.empty() && one.name == text::trim(one.name), "an accepted track's name is trimmed");
    require(identities.emplace(text::ascii_lower(one.language), one.name).second,
            "no two accepted tracks share language and name");
    require(one.sha256.size() == 64, "an accepted track is pinned by its digest");
  }
}

}  // namespace

// First byte: bit 0 picks .vtt over .srt; bit 1 reads the rest as a JSON
// track list (each track's path pointing at a valid file of its kind in the
// scratch folder) instead of a caption file's bytes.
int caption_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto srt = write_scratch("list-track.srt", kValidSrt);
  static const auto vtt = write_scratch("list-track.vtt", kValidVtt);
  const std::string_view bytes = as_text(data + 1, size - 1);
  (void)captions::has_webvtt_header(bytes);
  (void)captions::has_cue_timing_line(bytes);
  (void)captions::is_language_code(bytes);
  if (data[0] & 2) {
    Json tracks;
    try {
      tracks = text::parse_json(bytes);
    } catch (const text::JsonDecodeError&) {
      return 0;
    }
    if (tracks.is_array())
      for (auto& one : tracks)
        if (one.is_object() && one.contains("path") && one["path"].is_string() && !one["path"].get<std::string>().empty())
          one["path"] = (one["path"].get<std::string>().back() == 't' ? vtt : srt).string();
    std::vector<captions::CaptionTrack> accepted;
    try {
      accepted = captions::validate_caption_tracks(tracks);
    } catch (const errors::InvalidInput&) {
      return 0;
    }
    require(accepted.size() == tracks.size(), "every track given is accepted or the list is refused");
    require_sound_tracks(accepted);
    return 0;
  }
  const auto path = write_scratch(data[0] & 1 ? "track.vtt" : "track.srt", bytes);
  std::vector<captions::CaptionTrack> accepted;
  try {
    accepted = captions::validate_caption_tracks(track(path.string()));
  } catch (const errors::InvalidInput&) {
    return 0;
  }
  require(accepted.size() == 1, "one track in, one track out");
  require_sound_tracks(accepted);
  require(accepted[0].sha256 == crypto::sha256_hex(bytes), "a track is pinned by the digest of its exact bytes");
  require(captions::read_caption_bytes(path.string()) == bytes, "the bytes read back are the bytes validated");
  return 0;
}

// The bytes are an `enqueue --metadata` file beside a video (relative paths
// are the metadata file's folder: "metadata-track.srt" is a valid track
// there); the VideoSpec built from it is validated as `enqueue` does, and what is
// stored validates again to the same document.
int metadata_file(const std::uint8_t* data, std::size_t size) {
  static const auto video = write_scratch("clip.mp4", "not a real video, but a file of the accepted kind");
  static const auto caption = write_scratch("metadata-track.srt", kValidSrt);
  (void)caption;
  const auto metadata = write_scratch("metadata.json", as_text(data, size));
  cli::EnqueueArgs args;
  args.file = video.string();
  args.metadata = metadata.string();
  args.made_for_kids = "no";
  Json valid;
  try {
    valid = cli::spec_from_args(args).validated(fixed_clock());
  } catch (const errors::InvalidInput&) {
    return 0;
  } catch (const errors::LocalError&) {
    return 0;  // a path with a NUL character
  }
  require(valid.is_object() && valid["path"] == video.string(), "a validated VideoSpec names the video");
  require(text::parse_json(text::to_stored_text(valid)) == valid, "a validated VideoSpec can be stored");
  return 0;
}

// First byte picks .json, .yaml or .yml; the rest is the sidecar. What the
// folder reader accepts is exactly what the text's own parser reads.
int sidecar_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"clip.json", "clip.yaml", "clip.yml"};
  static const int dir = ::open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "the scratch folder opens");
  const bool json = data[0] % 3 == 0;
  const std::string name = kNames[data[0] % 3];
  const std::string_view bytes = as_text(data + 1, size - 1);
  write_scratch(name, bytes);
  Json sidecar;
  try {
    sidecar = folders::read_sidecar(dir, name);
  } catch (const errors::InvalidInput&) {
    return 0;
  } catch (const text::JsonDecodeError&) {
    return 0;
  }
  require(sidecar.is_object(), "a sidecar read is an object");
  // Compared as text: YAML's .nan is a value, and NaN never equals itself.
  require(sidecar.dump() == (json ? text::parse_json(bytes) : folders::parse_yaml(bytes)).dump(),
          "the reader adds nothing");
  return 0;
}

// The bytes are the token file of account "fuzz". What the program shows of
// an account never holds its secrets, and stored credentials read back the same.
int token_file(const std::uint8_t* data, std::size_t size) {
  static const auth::AuthStore store(scratch_dir() / "auth", fixed_clock(), fuzz_environment());
  static const bool made = [] {
    std::filesystem::create_directories(scratch_dir() / "auth");
    return true;
  }();
  (void)made;
  const auto path = store.path("fuzz");
  std::filesystem::create_directories(path.parent_path());
  write_scratch("token", as_text(data, size));
  std::filesystem::rename(scratch_dir() / "token", path);
  Json record;
  try {
    record = store.read("fuzz");
  } catch (const errors::UplinkerError&) {
    return 0;
  } catch (const errors::LocalError&) {
    return 0;
  }
  if (record.is_null()) return 0;
  const Json shown = auth::AuthStore::public_view(record, "fuzz");
  require(shown.size() == 4 && shown["account"] == "fuzz", "the public view has exactly its keys");
  if (!record.contains("credentials")) return 0;
  const std::string named = shown["channel_id"].dump() + shown["channel_title"].dump();
  const std::string text = shown.dump();
  if (record["credentials"].is_object())
    for (const char* key : {"token", "refresh_token", "client_secret"}) {
      const Json secret = record["credentials"].value(key, Json());
      if (!secret.is_string() || secret.get<std::string>().size() < 8) continue;
      const std::string quoted = Json(secret).dump().substr(1, Json(secret).dump().size() - 2);
      if (named.find(quoted) == std::string::npos)
        require(text.find(quoted) == std::string::npos, "the public view holds no secret");
    }
  try {
    const auto creds = auth::plain_credentials(record["credentials"]);
    const auto again = auth::plain_credentials(creds.to_json());
    require(again.to_json() == creds.to_json(), "credentials survive being stored again");
    auth::check_scopes(creds);
  } catch (const errors::UplinkerError&) {
  }
  return 0;
}

}  // namespace vu::fuzz
