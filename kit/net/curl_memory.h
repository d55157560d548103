// curl's memory functions: every block curl frees is zeroed first (header lines, the request as sent, the answer
// as received hold tokens and keys). The shipped library links a libcurl of its own, which no shell can set up
// first; a build on the shared libcurl shares it with whoever loaded it, so the functions keep nothing beside a
// block: a block of theirs may be freed by curl's default free, and theirs may free one that curl's default malloc
// made, whichever functions curl holds when the shell sets it up again.
#pragma once

#include <cstddef>

namespace vesk::kit::http::curl_memory {

// Sets curl up with the zeroing functions (curl_global_init_mem); false when curl did not take them, because it
// was already set up (by the shell, before the library loaded) or failed. Called once, as the library loads.
bool install();

// Whether curl's allocations reach the zeroing functions now: one small allocation of curl's is watched.
bool live();

// Before the library hands curl a secret: when the functions are not live (the shell set curl up first, or took
// it down to no set-up and up again without them), they are set again when curl has no set-up at that moment;
// otherwise curl's set-up count is left as it was. Whether they are live afterwards.
bool keep_zeroing();

// The usable size of a block from malloc (malloc_usable_size, malloc_size on Apple); 0 for none.
std::size_t usable_size(void* block);

}  // namespace vesk::kit::http::curl_memory
