/*
 * Lists the targets by name and defines require, the check every property goes through: a false
 * condition prints the property and aborts, which libFuzzer reports as a crash.
 */
#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>

namespace vu::fuzz {

std::span<const Target> targets() {
  static constexpr Target kTargets[] = {
      {"json_reader", json_reader},       {"iso_time", iso_time},
      {"caption_file", caption_file},     {"metadata_file", metadata_file},
      {"sidecar_file", sidecar_file},     {"config_file", config_file},
      {"template_meta", template_meta},   {"storage_settings", storage_settings},
      {"upload_answer", upload_answer},   {"api_body", api_body},
      {"token_file", token_file},
  };
  return kTargets;
}

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace vu::fuzz
