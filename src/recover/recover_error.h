// The recovery area's error and its key-value store, with the store's
// fault-tolerant calls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/recover/recover.api.h"

namespace kestrin::recover {

// The stored value, or none when the key is absent or the shell's store failed.
std::optional<std::string> kv_get(KeyValueStore& store, const std::string& key);
// Stores or removes the value; a failing store is skipped.
void kv_put(KeyValueStore& store, const std::string& key, std::optional<std::string> value);

// The lock a once-only rule holds from its read of a stored key to its write of it: one per key for the whole
// process, so that two objects on one store act once between them. A shell's store reaches the library as a new
// object each time it is passed, so no object of the library tells two stores apart; a lock per key holds for
// every object and every store alike, and is only ever taken last, around the store's two calls.
std::mutex& kv_key_lock(std::string_view key);

}  // namespace kestrin::recover
