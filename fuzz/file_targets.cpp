// Inputs that arrive as files: caption tracks, `enqueue --metadata` files,
// watch-folder sidecars and token files.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "auth/auth_store.h"
#include "captions/caption_validation.h"
#include "cli/enqueue_input.h"
#include "crypto/sha256.h"
#include "errors/errors.h"
#include "folders/sidecar.h"
#include "fuzz_targets.h"
#include "fuzz_support.h"
#include "text/json_text.h"

namespace vu::fuzz {

namespace {

using text::Json;

Json track(const std::string& path) {
  Json one = Json::object();
  one["path"] = path;
  one["language"] = "en";
  one["name"] = "English";
  return Json::array({one});
}

}  // namespace

// First byte: bit 0 picks .vtt over .srt; bit 1 reads the rest as a JSON
// track list instead of a caption file's bytes.
int caption_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = as_text(data + 1, size - 1);
  (void)captions::has_webvtt_header(bytes);
  (void)captions::has_cue_timing_line(bytes);
  (void)captions::is_language_code(bytes);
  try {
    if (data[0] & 2) {
      Json tracks;
      try {
        tracks = text::parse_json(bytes);
      } catch (const text::JsonDecodeError&) {
        return 0;
      }
      const auto accepted = captions::validate_caption_tracks(tracks);
      require(accepted.size() <= captions::kMaxCaptionTracks, "at most ten tracks");
      return 0;
    }
    const auto path = write_scratch(data[0] & 1 ? "track.vtt" : "track.srt", bytes);
    const auto accepted = captions::validate_caption_tracks(track(path.string()));
    require(accepted.size() == 1, "one track in, one track out");
    require(accepted[0].sha256 == crypto::sha256_hex(bytes), "a track is pinned by the digest of its exact bytes");
    require(captions::read_caption_bytes(path.string()) == bytes, "the bytes read back are the bytes validated");
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  }
  return 0;
}

// The bytes are an `enqueue --metadata` file beside a video; the spec built
// from it is validated as `enqueue` does.
int metadata_file(const std::uint8_t* data, std::size_t size) {
  static const auto video = write_scratch("clip.mp4", "not a real video, but a file of the accepted kind");
  const auto metadata = write_scratch("metadata.json", as_text(data, size));
  cli::EnqueueArgs args;
  args.file = video.string();
  args.metadata = metadata.string();
  args.made_for_kids = "no";
  try {
    const auto spec = cli::spec_from_args(args);
    const Json valid = spec.validated(fixed_clock());
    require(valid.is_object(), "a validated spec is an object");
    require(text::parse_json(text::to_stored_text(valid)) == valid, "a validated spec can be stored");
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  } catch (const errors::OsError&) {
  }
  return 0;
}

// First byte picks .json, .yaml or .yml; the rest is the sidecar.
int sidecar_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"clip.json", "clip.yaml", "clip.yml"};
  static const int dir = ::open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "the scratch folder opens");
  const std::string name = kNames[data[0] % 3];
  const std::string_view bytes = as_text(data + 1, size - 1);
  write_scratch(name, bytes);
  try {
    const Json sidecar = folders::read_sidecar(dir, name);
    require(sidecar.is_object(), "a sidecar read is an object");
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  }
  if (data[0] % 3 != 0) {
    try {
      (void)folders::parse_yaml(bytes);
    } catch (const text::JsonDecodeError&) {
    }
  }
  return 0;
}

// The bytes are the token file of account "fuzz".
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
  try {
    const Json record = store.read("fuzz");
    if (record.is_null()) return 0;
    const Json shown = auth::AuthStore::public_view(record, "fuzz");
    require(shown["account"] == "fuzz" && shown["authorized"].is_boolean(), "the public view has its keys");
    if (!record.contains("credentials")) return 0;
    const auto creds = auth::plain_credentials(record["credentials"]);
    const auto again = auth::plain_credentials(creds.to_json());
    require(again.to_json() == creds.to_json(), "credentials survive being stored again");
    auth::check_scopes(creds);
  } catch (const errors::UplinkerError&) {
  } catch (const errors::LocalError&) {
  }
  return 0;
}

}  // namespace vu::fuzz
