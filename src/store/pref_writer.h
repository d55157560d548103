// The local preferences' writer: one named thread that writes "pref-" files in the order of the reductions that
// asked for them, so no dispatching thread waits for the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrin {

class KestrinCache;

class PrefWriter {
 public:
  // How long a release waits for the queued writes to reach the disk.
  static constexpr int64_t kDrainLimitMs = 2000;

  explicit PrefWriter(std::shared_ptr<KestrinCache> cache);
  // Writes what is still queued, waiting at most kDrainLimitMs; a write still running then finishes on its own.
  ~PrefWriter();
  PrefWriter(const PrefWriter&) = delete;
  PrefWriter& operator=(const PrefWriter&) = delete;

  // Queues the value (none: remove) of the key, asked for by the reduction numbered `order`. Only the newest value
  // of a key waits; a value of an older reduction than one already queued or written for the key is dropped.
  // With no order the value counts as asked for after everything queued so far.
  void put(std::optional<uint64_t> order, std::string key, std::optional<std::string> value);

  struct Shared;

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace kestrin
