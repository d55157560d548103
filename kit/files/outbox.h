#pragma once
// The durable outbox: a file-backed queue of outgoing sends that the shell delivers.
// The kit decides from each send's outcome whether the entry is delivered, waits or is dead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/files/folder.h"
#include "kit/kit_error.h"
#include "kit/files/outbox.api.h"
#include "kit/files/outbox_file.h"
#include "kit/files/store.h"
#include "kit/process/listener_gate.h"

namespace vesk::kit {
namespace outbox {

// A status change of queued entries.
struct Change {
  enum class Kind { Wait, Dead } kind;
  std::string last_error;
};

// What one send's outcome does: remove the entry or change it, and whether the pass stops.
struct Verdict {
  std::optional<Change> change;  // none: the entry is removed
  bool stops_pass = false;
  bool operator==(const Verdict& o) const {
    return stops_pass == o.stops_pass && change.has_value() == o.change.has_value() &&
           (!change || (change->kind == o.change->kind && change->last_error == o.change->last_error));
  }
};

Verdict verdict(const SendOutcome& outcome);

OutboxItem item_of(const OutboxEntry& entry);

}  // namespace outbox

class DurableOutbox {
 public:
  using SendFn = std::function<SendOutcome(const OutboxItem&)>;
  using ListenerFn = ShellCallback<void(uint64_t version, const OutboxEntries& entries)>;

  explicit DurableOutbox(std::filesystem::path file);

  // The file's entries; empty for a missing, unreadable or invalid file. No lock, no publishing.
  OutboxEntries read() const;
  // Replaces the file's entries and publishes them.
  void write(OutboxEntries entries);
  // The file's entries in file order, published. An unreadable file leaves the queue held.
  OutboxEntries load();
  OutboxEntry enqueue(json::Value payload, std::optional<std::string> id);
  // Removes every entry with the id.
  void remove(const std::string& id);
  // Changes every entry with the id.
  void update(const std::string& id, const outbox::Change& change);
  // One pass, oldest first; true when something is left to retry.
  bool deliver_all(const SendFn& send);

  // Every change is published once this object and the folder's lock are let go, so a listener may call back into
  // the outbox, or wait for a thread that does, and no other process waits for a listener. Publications that race
  // never go back: a list older than the one published is published as the newer one again.
  uint64_t subscribe(ListenerFn listener);
  void unsubscribe(uint64_t id);

  const std::filesystem::path& file() const { return file_; }

 private:
  using Selector = std::function<bool(const OutboxEntry&)>;
  // The file's entries as one change left them, numbered in the order of the changes.
  struct Publication {
    uint64_t change = 0;
    OutboxEntries entries;
  };
  // Under io_: the entries numbered as the latest change.
  Publication numbered(OutboxEntries entries);
  void publish(Publication publication);

  // The file's folder, opened at the first change (made when missing) and kept; under io_. KitError::Io naming the
  // file when it cannot be opened.
  const Folder& folder();
  // Under io_ and the folder's lock.
  OutboxEntries read_for_change();
  // With io_ held, before the folder's lock is taken: drops the folder when it was deleted.
  void reopen_if_gone();
  void set_aside_invalid_file();
  // io_ taken by `deadline`, the deadline the call then waits for the folder's lock to: a call behind another that
  // waits for a stopped holder comes back within one Folder::kLockWait, not two. KitError::Io past it.
  std::unique_lock<std::timed_mutex> take_io(Folder::Deadline deadline);
  Publication write_locked(OutboxEntries entries);
  // The file's entries, published. An unreadable file gives the held queue with `keep_held_on_failure`, else throws.
  OutboxEntries load_and_publish(bool keep_held_on_failure);
  void change_sent(const OutboxEntry& sent, const std::optional<outbox::Change>& change);
  // One read-change-write of the file under io_ and the folder's lock, published after both are let go.
  void change_file(const std::function<void(OutboxEntries&)>& change);

  std::filesystem::path file_;
  Store<Publication, Publication, std::monostate> store_;
  uint64_t changes_ = 0;  // under io_
  // Serialises every read-change-write of the file by this object; the folder's lock, taken inside it, serialises
  // them with every other object on the file, in this process and in others, whatever path each names it by.
  std::timed_mutex io_;
  std::shared_ptr<Folder> folder_;
};

// The outbox as the shells hold it.
class Outbox : public ffi::Object {
 public:
  static ffi::Ref<Outbox> create(std::string file) { return ffi::make_ref<Outbox>(std::move(file)); }
  explicit Outbox(std::string file) : outbox_(std::move(file)) {}

  std::vector<OutboxItem> load();
  OutboxItem enqueue(std::string payload_json, std::optional<std::string> id);
  void remove(std::string id);
  bool deliver_all(std::shared_ptr<OutboxSender> sender);
  uint64_t subscribe(std::shared_ptr<OutboxListener> listener);
  // No call of the listener begins once it has returned; one under way on another thread is waited for up to
  // listener_wait() (200 ms), since it may be waiting for this very thread, and may end after.
  void unsubscribe(uint64_t id);

 private:
  DurableOutbox outbox_;
  std::mutex gates_mutex_;
  std::map<uint64_t, std::shared_ptr<ListenerGate>> gates_;  // each subscribed listener's, by its id
};

}  // namespace vesk::kit
