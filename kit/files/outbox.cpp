/*
 * Keeps a queue of payloads in one file and sends them oldest first, recording each result before
 * the next send. A change takes `io_`, then the folder's lock, reads the file, edits the list and
 * writes it back; both waits share one deadline. The result is numbered while `io_` is held and
 * published to the subscribers after both locks are released. Outbox wraps this for the shells,
 * turning payloads to and from JSON text and putting a gate in front of each listener.
 */
#include "kit/files/outbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kit/clock.h"
#include "kit/json/json.h"
#include "kit/files/folder.h"
#include "kit/crypto/uuid.h"

namespace vesk::kit {
namespace fs = std::filesystem;

namespace outbox {
namespace {

// Joins several lambdas into one visitor, so that `std::visit` picks the lambda for the
// alternative that is held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The second value is `stops_pass`: a wait ends the delivery pass, so later entries do not
// overtake this one, while a dead entry lets the pass go on.
Verdict wait(std::string text) { return {Change{Change::Kind::Wait, std::move(text)}, true}; }
Verdict dead(std::string text) { return {Change{Change::Kind::Dead, std::move(text)}, false}; }

// The three excepted statuses can pass with a later try. So 404 makes an entry dead, while 429 and
// 503 leave it waiting.
bool is_permanent_refusal(uint16_t status) {
  return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

}  // namespace

Verdict verdict(const SendOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const SendOutcome::Delivered&) { return Verdict{std::nullopt, false}; },
                        [](const SendOutcome::Retry& r) { return wait(r.reason); },
                        [](const SendOutcome::Dead& d) { return dead(d.reason); },
                        [](const SendOutcome::HttpStatus& h) {
                          return is_permanent_refusal(h.status) ? dead("Not delivered: " + std::to_string(h.status))
                                                                : wait("Waiting to send\u2026");
                        },
                        [](const SendOutcome::NetworkError&) { return wait("Waiting for connection\u2026"); },
                    },
                    outcome.value);
}

OutboxItem item_of(const OutboxEntry& entry) {
  return OutboxItem{entry.id, entry.created_at, json::dump(entry.payload), entry.last_error, entry.dead};
}

}  // namespace outbox

namespace {

void apply(OutboxEntry& entry, const outbox::Change& change) {
  entry.last_error = change.last_error;
  // `dead` is set here and never cleared, so a later Wait changes the text of a dead entry but
  // does not revive it.
  if (change.kind == outbox::Change::Kind::Dead) entry.dead = true;
}

[[noreturn]] void fail_io(const fs::path& file, int error) { throw io_error(file, error); }

}  // namespace

DurableOutbox::DurableOutbox(fs::path file)
    : file_(absolute_now(file)),
      store_([](Publication& model, Publication action) -> std::vector<std::monostate> {
        // Publishing happens outside the locks, so two threads can arrive in the wrong order. The
        // higher number wins: change 5 arriving after change 6 is dropped, and the older list does
        // not replace the newer one.
        if (action.change > model.change) model = std::move(action);
        return {};
      }, Publication{}) {}

// Takes no lock and makes no folder. `write_atomic` replaces the file by a rename, so a read
// beside a write finds the old or the new list. Any failure to open, read or parse gives an empty
// list, and an invalid file stays where it is.
OutboxEntries DurableOutbox::read() const {
  const auto [dir, name] = folder_and_name(file_);
  int error = 0;
  const auto folder = Folder::try_open(dir, 0777, error, false);
  if (!folder) return {};
  auto file = folder->read(name);
  if (!file.ok()) return {};
  try {
    return outbox_file::read(file.bytes);
  } catch (const KitError&) {
    return {};
  }
}

void DurableOutbox::reopen_if_gone() {
  // A folder deleted (and perhaps made again) is opened anew by the file's path, absolute since construction; only
  // here, before an operation takes the folder's lock, never while one holds it.
  if (folder_ && folder_->gone()) folder_.reset();
}

// Opens the folder at first use and keeps it. Callers hold `io_`, which guards `folder_`; the
// reference lasts until `reopen_if_gone` drops the folder.
const Folder& DurableOutbox::folder() {
  if (!folder_) {
    int error = 0;
    folder_ = Folder::try_open(file_.parent_path(), 0777, error);
    if (!folder_) fail_io(file_, error);
  }
  return *folder_;
}

// Missing is empty; an unreadable file fails with Io and stays; an invalid one is set aside.
OutboxEntries DurableOutbox::read_for_change() {
  auto file = folder().read(file_.filename().string());
  if (!file.ok()) {
    if (file.error == ENOENT || file.error == ENOTDIR) return {};
    // An empty list here would let the caller write over entries that are still in the file.
    fail_io(file_, file.error);
  }
  try {
    return outbox_file::read(file.bytes);
  } catch (const KitError&) {
    set_aside_invalid_file();
    return {};
  }
}

// Renames the file so that its bytes are kept while the queue starts empty. A taken name gets a
// counter: "<name>.corrupt-1000", then "<name>.corrupt-1000-1". When the rename fails this throws,
// so the caller does not go on to write over the file.
void DurableOutbox::set_aside_invalid_file() {
  const Folder& dir = folder();
  const std::string name = file_.filename().string();
  const std::string base = name + ".corrupt-" + std::to_string(now_ms());
  std::string target = base;
  struct stat st {};
  for (int n = 1; dir.stat(target, st) == 0 && n < 100; ++n) target = base + "-" + std::to_string(n);
  if (const int error = dir.rename(name, target)) fail_io(file_, error);
}

// Call with `io_` held: the numbers then follow the order in which the lists were read or written.
DurableOutbox::Publication DurableOutbox::numbered(OutboxEntries entries) {
  return {++changes_, std::move(entries)};
}

void DurableOutbox::publish(Publication publication) { store_.dispatch(std::move(publication)); }

// Call with `io_` and the folder's lock held; `write_atomic` takes the latter again as a nested
// hold. A failed write throws before a number is used, so nothing is published for it.
DurableOutbox::Publication DurableOutbox::write_locked(OutboxEntries entries) {
  folder().write_atomic(file_.filename().string(), outbox_file::write(entries), std::nullopt, file_);
  return numbered(std::move(entries));
}

// `io_` puts this object's threads in turn before the folder's lock is tried. Time spent waiting
// here is taken from the caller's one deadline.
std::unique_lock<std::timed_mutex> DurableOutbox::take_io(Folder::Deadline deadline) {
  std::unique_lock io(io_, deadline);
  if (!io.owns_lock()) throw held_lock_error(file_.parent_path(), false);
  return io;
}

void DurableOutbox::write(OutboxEntries entries) {
  const auto deadline = Folder::lock_deadline();
  // Declared outside the block so that `publish` runs once both locks are released; `io_` is not
  // recursive, and a listener may call back into the outbox.
  Publication written;
  {
    const auto io = take_io(deadline);
    reopen_if_gone();
    const Folder::Lock held = folder().lock(deadline);
    written = write_locked(std::move(entries));
  }
  publish(std::move(written));
}

OutboxEntries DurableOutbox::load_and_publish(bool keep_held_on_failure) {
  const auto deadline = Folder::lock_deadline();
  Publication loaded;
  {
    const auto io = take_io(deadline);
    reopen_if_gone();
    OutboxEntries entries;
    // `take_io` stands outside this try, so a timeout on `io_` throws whatever the flag says. The
    // flag covers failures of the folder, its lock and the file, for which the last published
    // entries are used instead.
    try {
      const Folder::Lock held = folder().lock(deadline);
      entries = read_for_change();
    } catch (const KitError&) {
      if (!keep_held_on_failure) throw;
      entries = store_.snapshot().second.entries;
    }
    loaded = numbered(std::move(entries));
  }
  OutboxEntries entries = loaded.entries;
  publish(std::move(loaded));
  return entries;
}

OutboxEntries DurableOutbox::load() { return load_and_publish(true); }

OutboxEntry DurableOutbox::enqueue(json::Value payload, std::optional<std::string> id) {
  // Checked before a lock is taken, so a payload that cannot be stored leaves the file untouched.
  if (!outbox_file::fits_in_file(payload))
    throw KitError{KitError::Json{"recursion limit exceeded: the payload nests too deeply to be stored"}};
  OutboxEntry entry{id ? std::move(*id) : uuid_v4(), 0, std::move(payload), std::nullopt, false};
  // The time is set on the outer `entry` under the locks, so the returned value matches the stored
  // one, which `change_sent` compares by id, time and payload.
  change_file([&](OutboxEntries& entries) {
    entry.created_at = now_ms();  // in file order
    entries.push_back(entry);
  });
  return entry;
}

// Erases every entry with this id, as ids given by callers are not checked for duplicates.
void DurableOutbox::remove(const std::string& id) {
  change_file([&](OutboxEntries& entries) { std::erase_if(entries, [&](const OutboxEntry& e) { return e.id == id; }); });
}

void DurableOutbox::update(const std::string& id, const outbox::Change& change) {
  change_file([&](OutboxEntries& entries) {
    for (auto& e : entries)
      if (e.id == id) apply(e, change);
  });
}

// One read, edit and write under both locks, so changes by other holders are not lost. `change`
// must not call a method that takes `io_`, and when it throws nothing is written. The file is
// written even when `change` alters nothing.
void DurableOutbox::change_file(const std::function<void(OutboxEntries&)>& change) {
  const auto deadline = Folder::lock_deadline();
  Publication written;
  {
    const auto io = take_io(deadline);
    reopen_if_gone();
    const Folder::Lock held = folder().lock(deadline);
    OutboxEntries entries = read_for_change();
    change(entries);
    written = write_locked(std::move(entries));
  }
  publish(std::move(written));
}

// Acts on the one entry that was sent (the first with its id, time and payload), so a
// later entry that shares its id stays queued.
void DurableOutbox::change_sent(const OutboxEntry& sent, const std::optional<outbox::Change>& change) {
  change_file([&](OutboxEntries& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const OutboxEntry& e) {
      return e.id == sent.id && e.created_at == sent.created_at && e.payload == sent.payload;
    });
    // The entry may have been removed while it was being sent.
    if (it == entries.end()) return;
    if (change)
      apply(*it, *change);
    else
      entries.erase(it);
  });
}

// Returns true when an entry that must wait ended the pass. With three entries where the second
// gets 503, the first is erased, the second gets its text, the third is not tried and the answer
// is true; with 404 the second is marked dead and the third is sent.
bool DurableOutbox::deliver_all(const SendFn& send) {
  // A failed read throws here, before anything is sent, instead of falling back to the published
  // entries. Entries queued after this read are left for a later pass.
  OutboxEntries pass = load_and_publish(false);
  // Stable, so entries with equal times keep their file order.
  std::stable_sort(pass.begin(), pass.end(),
                   [](const OutboxEntry& a, const OutboxEntry& b) { return a.created_at < b.created_at; });
  for (const auto& entry : pass) {
    if (entry.dead) continue;
    // No lock is held during `send`, so a slow one does not block `enqueue`. The result is
    // recorded afterwards: if that write fails, a delivered entry stays queued and can be sent
    // again.
    const auto verdict = outbox::verdict(send(outbox::item_of(entry)));
    change_sent(entry, verdict.change);
    if (verdict.stops_pass) return true;
  }
  return false;
}

uint64_t DurableOutbox::subscribe(ListenerFn listener) {
  return store_.subscribe(
      [listener = std::move(listener)](uint64_t version, const Publication& published) {
        listener(version, published.entries);
      });
}

void DurableOutbox::unsubscribe(uint64_t id) { store_.unsubscribe(id); }

namespace {

std::vector<OutboxItem> items_of(const OutboxEntries& entries) {
  std::vector<OutboxItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(outbox::item_of(e));
  return items;
}

}  // namespace

std::vector<OutboxItem> Outbox::load() { return items_of(outbox_.load()); }

OutboxItem Outbox::enqueue(std::string payload_json, std::optional<std::string> id) {
  return outbox::item_of(outbox_.enqueue(json::parse(payload_json), std::move(id)));
}

void Outbox::remove(std::string id) { outbox_.remove(id); }

bool Outbox::deliver_all(std::shared_ptr<OutboxSender> sender) {
  return outbox_.deliver_all([&](const OutboxItem& item) { return sender->send(item); });
}

uint64_t Outbox::subscribe(std::shared_ptr<OutboxListener> listener) {
  auto gate = std::make_shared<ListenerGate>();
  // The closure owns the listener and the gate, so a call that comes before the gate is in
  // `gates_` still finds both. The caller gets the id once the gate is stored, so `unsubscribe`
  // can find it.
  const uint64_t id = outbox_.subscribe([listener, gate](uint64_t version, const OutboxEntries& entries) {
    gate->pass([&] { listener->on_items(version, items_of(entries)); });
  });
  const std::lock_guard lock(gates_mutex_);
  gates_.emplace(id, std::move(gate));
  return id;
}

void Outbox::unsubscribe(uint64_t id) {
  outbox_.unsubscribe(id);
  std::shared_ptr<ListenerGate> gate;
  {
    const std::lock_guard lock(gates_mutex_);
    const auto found = gates_.find(id);
    if (found == gates_.end()) return;
    // Taken out under the mutex but closed after it is released, so that the wait in `close` does
    // not hold up other subscribers. An unknown id, or one already unsubscribed, returns above.
    gate = std::move(found->second);
    gates_.erase(found);
  }
  gate->close(listener_wait());
}

}  // namespace vesk::kit
