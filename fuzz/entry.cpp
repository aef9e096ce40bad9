// The libFuzzer entry of one target, chosen when it is compiled
// (VU_FUZZ_TARGET names a function of fuzz_targets.h).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vu::fuzz::VU_FUZZ_TARGET(data, size);
}
