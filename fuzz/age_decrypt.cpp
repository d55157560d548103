// A whole age decryption with a fixed X25519 identity, over any file.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kit/age/exports.h"
#include "kit/kit_error.h"

// The identity of the seed files in fuzz/corpus/age_decrypt.
constexpr const char* kIdentity = "AGE-SECRET-KEY-1SC9ZN5MLMXEC324FVKRCM3608CUU0NGTXEGD763T3AW5UY3LFJ6Q3YS8VM";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vesk::kit::ffi_io::age_decrypt(std::vector<std::uint8_t>(data, data + size), kIdentity);
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
