// The recovery area's error and its key-value store, with the store's
// fault-tolerant calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/recover/recover.api.h"

namespace kestrin::recover {

// The stored value, or none when the key is absent or the shell's store failed.
std::optional<std::string> kv_get(KeyValueStore& store, const std::string& key) noexcept;
// Stores or removes the value; a failing store is skipped.
void kv_put(KeyValueStore& store, const std::string& key, std::optional<std::string> value) noexcept;

}  // namespace kestrin::recover
