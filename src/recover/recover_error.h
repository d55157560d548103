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
// called under the rule's lock (its code may wait for a thread that calls the library).
class KeyRule {
 public:
  // Reads the key with no lock held, then calls `decide` under the rule's lock with the value read (or, while
  // another decision of the rule is being written, that decision's value: the store is about to hold it), and
  // writes what it returns, if anything, after the lock. A read that a decision's write may have overtaken is taken
  // again; racing writers write the last decision again while a later one came meanwhile, so the store ends holding
  // the last. True when `decide` gave a value to write.
  template <class Decide>
  bool apply(KeyValueStore& store, const std::string& key, Decide&& decide) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        const std::lock_guard hold(lock_);
        seen = events_;
      }
      const std::optional<std::string> read = kv_get(store, key);
      {
        const std::lock_guard hold(lock_);
        if (events_ != seen) continue;  // a decision was made or written since the read
        std::optional<std::string> next = decide(written_ < claims_ ? claimed_ : read);
        if (!next) return false;
        claimed_ = std::move(next);
        ++claims_;
        ++events_;
      }
      write_claimed(store, key);
      return true;
    }
  }

 private:
  void write_claimed(KeyValueStore& store, const std::string& key);

  std::mutex lock_;
  std::optional<std::string> claimed_;  // the last decision's value
  std::uint64_t claims_ = 0;            // decisions made
  std::uint64_t written_ = 0;           // decisions known to be in the store (the last written whole)
  std::uint64_t events_ = 0;            // decisions made and writes ended
};
KeyRule& kv_key_rule(std::string_view key);

}  // namespace kestrin::recover
