// The local preferences' writer: one named thread per cache folder in the process (found by the folder's identity,
// whatever path each store names it by), shared by every store on that folder, that writes "pref-" files in the
// order of the reductions that asked for them, so no dispatching thread waits for the disk. Each value is written
// through the cache of the store that handed it over, so a key whose file that store could not read stays as it is.
// A write that fails (the folder held by another process past its lock's bound, a full disk, a flush the disk
// refused: every failure but a lasting refusal, EROFS, EACCES or EPERM) is tried again on the writer's thread, after
// a pause doubling from 0.25 s to 4 s, until it is written or a newer value of its key replaces it, while a store is
// on the folder and then for as long as the last one's release waits.
// What it was handed is written before the process exits, within the same bound as a release, failed writes tried
// again after the same pauses. When no thread can be started, what is handed over waits (the newest value per key)
// for the next value's try, and a release or the process's exit writes it on the thread that releases or exits,
// outside the writer's lock, within its bound. A value handed over once the exit's wait has run (from a quit
// handler the shell registered before it loaded the library, or a C++ global's destructor) is written before the
// handing over returns, within what is left of that bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

class KestrinCache;

class PrefWriter {
 public:
  // How long a release waits for the queued writes to reach the disk. The process's exit waits for them within its
  // own bound of the same length (vesk::kit::exit_deadline), shared with whatever else it waits for.
  static constexpr int64_t kDrainLimitMs = 2000;

  // Joins the writer of the cache's folder.
  explicit PrefWriter(std::shared_ptr<KestrinCache> cache);
  // Waits at most kDrainLimitMs for what this store queued to be written, writing it itself when no thread can be
  // started. A write still held up then goes on (with no thread: at the next value handed over); the process's exit
  // waits for it again.
  ~PrefWriter();
  PrefWriter(const PrefWriter&) = delete;
  PrefWriter& operator=(const PrefWriter&) = delete;

  // Queues the value (none: remove) of the key, asked for by this store's reduction numbered `order`. Only the
  // newest value of a key waits; a value of an older reduction than one this store already queued for the key is
  // dropped. With no order the value counts as asked for after everything this store queued so far. Between the
  // stores on one folder, the value handed over last wins. Never waits for the disk, but once the process's exit
  // has run its wait for the writers: then it waits for this value to be written, within the exit's bound.
  void put(std::optional<uint64_t> order, std::string key, std::optional<std::string> value);

  // What a store built now is seeded with: the newest value queued or being written for the key, else the file's.
  std::optional<std::string> read(std::string_view key) const;

  struct Shared;

 private:
  const std::shared_ptr<KestrinCache> cache_;  // this store's own: its seed, and its values' writes
  const std::shared_ptr<Shared> shared_;
  const uint64_t source_;  // this store among those on the folder
};

}  // namespace kestrin
