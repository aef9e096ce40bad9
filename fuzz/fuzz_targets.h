#pragma once
// The fuzz targets: each takes arbitrary bytes the way the program takes
// them from outside (a file, an HTTP answer, a request body) and checks what
// must hold whatever the bytes are. A refusal with the system's own errors
// is a normal outcome; any other exception escapes, and a broken property
// aborts, so libFuzzer reports both as crashes.
//
// The same functions run under libFuzzer (`fuzz/entry.cpp`, built with
// clang when VU_FUZZ is on) and in the normal test suite, which replays the
// seed corpus and every regression input found so far.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vu::fuzz {

using Run = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the folder of its seeds and regression inputs
  Run run;
};

// Every target, in a fixed order.
std::span<const Target> targets();

// Aborts with `what` on standard error when `condition` is false.
void require(bool condition, const char* what);

int json_reader(const std::uint8_t* data, std::size_t size);
int iso_time(const std::uint8_t* data, std::size_t size);
int caption_file(const std::uint8_t* data, std::size_t size);
int metadata_file(const std::uint8_t* data, std::size_t size);
int sidecar_file(const std::uint8_t* data, std::size_t size);
int config_file(const std::uint8_t* data, std::size_t size);
int template_meta(const std::uint8_t* data, std::size_t size);
int storage_settings(const std::uint8_t* data, std::size_t size);
int upload_answer(const std::uint8_t* data, std::size_t size);
int api_body(const std::uint8_t* data, std::size_t size);
int token_file(const std::uint8_t* data, std::size_t size);

}  // namespace vu::fuzz
