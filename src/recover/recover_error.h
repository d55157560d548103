// The recovery area's error and its key-value store, with the store's
// fault-tolerant calls.
#pragma once

#include <cstdint>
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

// A once-only rule over one stored key, so that two objects on one store act once between them. A shell's store
// reaches the library as a new object each time it is passed, so no object of the library tells two stores apart:
// one rule per key holds for the whole process, every object and every store alike. The shell's store is never
// called under its lock (its code may wait for a thread that calls the library): the value is read first, decided
// and claimed in memory under the lock (where a value claimed meanwhile by another object stands over the one
// read), and written after it with `write_claimed`.
class KeyRule {
 public:
  // Under the rule's lock: what was claimed last in this process (none before the first claim), and the claim.
  struct Claims {
    std::optional<std::string> claimed;
    std::uint64_t count = 0;
  };
  template <class Decide>
  auto decide(Decide&& decide) {
    const std::lock_guard hold(lock_);
    return decide(claims_);
  }
  // Writes the value claimed last, and again while another claim came meanwhile: the store ends holding the last
  // claim, whatever order racing writes land in.
  void write_claimed(KeyValueStore& store, const std::string& key);

 private:
  std::mutex lock_;
  Claims claims_;
};
KeyRule& kv_key_rule(std::string_view key);

}  // namespace kestrin::recover
