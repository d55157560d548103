#pragma once
// The process-wide secp256k1 context: made and randomised once, then shared
// read-only by every thread.
#include <secp256k1.h>

namespace vesk::kit::crypto {

const secp256k1_context* secp256k1_context_get();

}  // namespace vesk::kit::crypto
