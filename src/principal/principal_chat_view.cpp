#include "src/principal/principal_chat_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "kit/crypto/sha256.h"
#include "kit/crypto/uuid.h"
#include "kit/ffi/fault.h"
#include "kit/files/read_file.h"
#include "kit/json/json.h"
#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"
#include "src/api/utilities.h"
#include "src/json_text.h"
#include "src/principal/principal_account.h"
#include "src/principal/principals.h"

namespace kestrin {
namespace chat_view {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

class DiskOutbox final : public OutboxFiles {
 public:
  Read read(const vesk::kit::Folder& folder, const std::string& name, std::string& text) override {
    auto file = folder.read(name);
    if (file.error == ENOENT) return Read::Missing;
    if (!file.ok()) return Read::Failed;
    text = std::move(file.bytes);
    return Read::Text;
  }
  void write(const vesk::kit::Folder& folder, const std::string& name, const std::string& text) override {
    try {
      folder.write_atomic(name, text, std::nullopt, folder.path() / name);
    } catch (const vesk::kit::KitError& e) {
      throw KestrinError::from_kit(e);
    }
  }
  void set_aside(const vesk::kit::Folder& folder, const std::string& name, const std::string& to) noexcept override {
    folder.rename(name, to);
  }
};

std::optional<std::vector<PendingSend>> parse_outbox(const std::string& text) {
  try {
    return vesk::kit::json::from_text<std::vector<PendingSend>>(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

constexpr std::size_t kMatchedKept = 256;
constexpr std::size_t kRemovedKept = 4096;

// The first `bytes` bytes of the text's SHA-256 in hex: any text, a few safe characters of a file name.
std::string digest_hex(const std::string& text, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = vesk::kit::crypto::sha256(text);
  std::string hex;
  for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The lock file a delivery pass of one chat holds, in every process, apart from the folder's lock that saves take:
// a save never waits for the network, no two passes send one chat's entries at once, and a slow send of one chat
// never holds up another's. The chat's name enters as a digest: any text, one file name.
std::string pass_lock_of(const std::string& file, const std::string& session) {
  return "." + file + ".pass-lock-" + digest_hex(session, 8);
}

// The mark that the entry with this id may have gone to the server; its id (from a file: any text) as a digest.
std::string sent_mark_of(const std::string& file, const std::string& id) {
  return "." + file + ".sent-" + digest_hex(id, 16);
}

// How far this device's clock may run ahead of the server's when an own copy in the chat settles a send that may
// have gone: the copy cannot be older than the send, give or take this.
constexpr std::int64_t kClockSlackSecs = 60;

// Whether the person's own message `copy` may be the chat's copy of `entry`, a send found marked as maybe gone.
bool may_be_copy_of(const OwnCopy& copy, const PendingSend& entry) {
  return copy.text == entry.text && copy.created_at >= entry.created_at / 1000 - kClockSlackSecs;
}

// The sends of one chat of one outbox file, shared while any view of it is open; a view without a file (or whose
// folder cannot be opened) has its own.
std::shared_ptr<Sends> sends_for(const std::optional<fs::path>& outbox, const std::string& session) {
  if (!outbox) return std::make_shared<Sends>();
  static auto* const shared = vesk::kit::make_lasting<vesk::kit::PerFolder<Sends>>();
  int error = 0;
  const auto split = vesk::kit::folder_and_name(*outbox);
  const std::string& file = split.second;
  auto folder = vesk::kit::Folder::try_open(split.first, 0777, error);
  if (!folder) return std::make_shared<Sends>();
  return shared->follow(*folder, file + '\0' + session, [&] {
    auto sends = std::make_shared<Sends>();
    sends->folder = folder;
    sends->file = file;
    return sends;
  });
}

bool is_taken(const PendingSend& entry) { return entry.accepted_at.has_value(); }
bool is_on_its_way(const PendingSend& entry) { return !is_taken(entry) && !entry.failed; }

template <class T>
void keep_last(std::deque<T>& kept, T value) {
  kept.push_back(std::move(value));
  if (kept.size() > kMatchedKept) kept.pop_front();
}

// Whether the person's own message with this id was heard already (by any view of the chat).
bool heard(const Sends& sends, const std::string& id) {
  return std::find(sends.matched.begin(), sends.matched.end(), id) != sends.matched.end() ||
         std::any_of(sends.unmatched.begin(), sends.unmatched.end(), [&](const OwnCopy& c) { return c.id == id; });
}

// The copy of `entry` that came before the server took it, moved from the unmatched copies to the matched ones. A
// copy heard before the person pressed send belongs to an earlier message.
std::optional<OwnCopy> take_copy(Sends& sends, const PendingSend& entry) {
  const auto found = std::find_if(sends.unmatched.begin(), sends.unmatched.end(), [&](const OwnCopy& c) {
    return c.text == entry.text && c.arrived_ms >= entry.created_at;
  });
  if (found == sends.unmatched.end()) return std::nullopt;
  OwnCopy copy = std::move(*found);
  sends.unmatched.erase(found);
  keep_last(sends.matched, copy.id);
  return copy;
}

// With the "chat sends" lock held: the outbox file's folder, opened anew by its first path (absolute) once it was
// deleted, made again when missing.
const std::shared_ptr<vesk::kit::Folder>& reopened(Sends& sends) {
  if (sends.folder && sends.folder->gone()) {
    int error = 0;
    if (auto again = vesk::kit::Folder::try_open(sends.folder->path(), 0777, error)) {
      sends.folder = std::move(again);
      sends.in_file.clear();  // the file of the gone folder says nothing of this one
    }
  }
  return sends.folder;
}

// The pass lock of the chat in the outbox file, waited for; none without a file. KitError when it cannot be taken.
std::optional<vesk::kit::Folder::FileLock> pass_turn(Sends& sends, const std::string& session) {
  std::shared_ptr<vesk::kit::Folder> folder;
  {
    std::lock_guard lock{sends.mutex};
    folder = reopened(sends);
  }
  if (!folder) return std::nullopt;
  return folder->take(pass_lock_of(sends.file, session));
}

// The list merged with the file's entries of `session`, in file order, then the list's entries the file never held:
// - an entry this process removed stays removed;
// - an entry this process never had is kept (another process's send);
// - of an entry both hold, the one further on its way wins: another process took or refused it, unless a pass of
//   this process is sending it now;
// - an entry of the list that the file held before and holds no more was removed by another process: it goes.
std::vector<PendingSend> merged_with(Sends& sends, std::vector<PendingSend>& file, const std::string& session,
                                     std::vector<std::string>& gone) {
  std::vector<PendingSend> merged;
  std::set<std::string> there;
  for (auto& entry : file) {
    if (entry.session != session || !there.insert(entry.id).second) continue;
    if (sends.removed.contains(entry.id)) continue;
    const auto mine =
        std::find_if(sends.list.begin(), sends.list.end(), [&](const PendingSend& p) { return p.id == entry.id; });
    if (mine == sends.list.end()) {
      merged.push_back(entry);
    } else if (sends.claimed.contains(mine->id) || is_taken(*mine) || mine->failed || is_on_its_way(entry)) {
      merged.push_back(*mine);
    } else {
      merged.push_back(entry);
    }
  }
  for (const auto& mine : sends.list) {
    if (there.contains(mine.id)) continue;
    if (sends.in_file.contains(mine.id) && !sends.claimed.contains(mine.id)) {
      gone.push_back(mine.id);
    } else {
      merged.push_back(mine);
    }
  }
  return merged;
}

std::set<std::string> ids_of(const std::vector<PendingSend>& entries, const std::string& session) {
  std::set<std::string> ids;
  for (const auto& entry : entries)
    if (entry.session == session) ids.insert(entry.id);
  return ids;
}

}  // namespace

bool within(std::int64_t now, std::int64_t then, std::int64_t limit) {
  if (then >= now) return true;
  // now > then: the difference is below 2^64 and exact in unsigned arithmetic.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then) <= static_cast<std::uint64_t>(limit);
}

std::shared_ptr<OutboxFiles> disk_outbox() { return std::make_shared<DiskOutbox>(); }

std::vector<PendingSend> pending_of(OutboxFiles& files, const fs::path& path, const std::string& session) {
  std::string text;
  const auto [dir, file] = vesk::kit::folder_and_name(path);
  int error = 0;
  const auto folder = vesk::kit::Folder::try_open(dir, 0777, error, false);
  if (!folder || files.read(*folder, file, text) != OutboxFiles::Read::Text) return {};
  auto all = parse_outbox(text);
  std::vector<PendingSend> mine;
  if (!all) return mine;
  for (auto& entry : *all) {
    if (entry.session == session) mine.push_back(std::move(entry));
  }
  return mine;
}

Core::Core(Opening opening)
    : session_(std::move(opening.session)),
      outbox_(std::move(opening.outbox)),
      listener_(std::move(opening.listener)),
      api_(std::move(opening.api)),
      files_(opening.files ? std::move(opening.files) : disk_outbox()),
      now_ms_(std::move(opening.now_ms)),
      sends_(sends_for(outbox_, session_)) {
  const FileTurn turn = file_turn();
  std::lock_guard lock{sends_->mutex};
  sends_->views.push_back(this);
  merge_file_or_later(turn, false);
}

Core::~Core() {
  std::lock_guard lock{sends_->mutex};
  std::erase(sends_->views, this);
  if (sends_->runner == this) sends_->runner = nullptr;
}

void Core::with_state(const std::function<void(ViewState&)>& change) {
  std::lock_guard lock{view_};
  change(state_);
}

void Core::with_sends(const std::function<void(std::vector<PendingSend>&)>& change) {
  std::lock_guard lock{sends_->mutex};
  change(sends_->list);
}

void Core::forget(const std::string& id) {
  std::erase_if(sends_->list, [&](const PendingSend& entry) { return entry.id == id; });
  if (!sends_->removed.insert(id).second) return;
  sends_->removed_order.push_back(id);
  if (sends_->removed_order.size() > kRemovedKept) {
    sends_->removed.erase(sends_->removed_order.front());
    sends_->removed_order.pop_front();
  }
}

Core::FileTurn Core::file_turn() {
  std::shared_ptr<vesk::kit::Folder> folder;
  {
    std::lock_guard lock{sends_->mutex};
    folder = reopened(*sends_);
  }
  if (!folder) return {};
  try {
    // The read-merge-write of every view, in this process and in others, one at a time.
    return {folder, folder->lock(vesk::kit::Folder::lock_deadline()), std::nullopt};
  } catch (const vesk::kit::KitError& e) {
    return {std::move(folder), std::nullopt, KestrinError::from_kit(e)};  // held past the bound, or failed
  }
}

void Core::save_in_turn() {
  const FileTurn turn = file_turn();
  std::lock_guard lock{sends_->mutex};
  save(turn);
}

namespace {

KestrinError file_error(const vesk::kit::Folder& folder, const std::string& file, const std::string& reason) {
  return KestrinError{KestrinError::Io{(folder.path() / file).string() + ": " + reason}};
}

}  // namespace

void Core::merge_file(const FileTurn& turn, bool write) {
  if (!sends_->folder) {
    sends_->kept = sends_->list;  // no file: the sends live in memory only
    return;
  }
  if (turn.refusal) throw *turn.refusal;
  if (!turn.held || turn.folder != sends_->folder) {
    throw file_error(*sends_->folder, sends_->file, "the folder was made again meanwhile");
  }
  std::string text;
  std::vector<PendingSend> all;
  bool known = false;  // the file says what other processes did
  const OutboxFiles::Read read = files_->read(*sends_->folder, sends_->file, text);
  switch (read) {
    case OutboxFiles::Read::Failed:
      // The file stays as it is (it may hold other chats' entries); ours stay in memory for the next save.
      throw file_error(*sends_->folder, sends_->file, "the file cannot be read");
    case OutboxFiles::Read::Missing:
      break;  // made again (or never written): the list stands
    case OutboxFiles::Read::Text:
      if (auto parsed = parse_outbox(text)) {
        all = std::move(*parsed);
        known = true;
      } else {
        files_->set_aside(*sends_->folder, sends_->file, sends_->file + ".corrupt-" + std::to_string(now_ms_()));
      }
      break;
  }
  std::vector<PendingSend> mine = sends_->list;
  if (known) {
    std::vector<std::string> gone;
    mine = merged_with(*sends_, all, session_, gone);
    for (const auto& id : gone) forget(id);
  }
  sends_->in_file = ids_of(all, session_);
  std::vector<PendingSend> held;
  std::copy_if(all.begin(), all.end(), std::back_inserter(held),
               [&](const PendingSend& entry) { return entry.session == session_; });
  sends_->list = mine;
  sends_->kept = held;
  if (!write && held == mine) {
    // The file holds the change already, perhaps from a write whose folder's flush was refused: it counts once the
    // folder is on disk.
    if (const int error = sends_->folder->settle()) {
      throw file_error(*sends_->folder, sends_->file, std::strerror(error));
    }
    return;
  }
  std::erase_if(all, [&](const PendingSend& entry) { return entry.session == session_; });
  all.insert(all.end(), mine.begin(), mine.end());
  try {
    files_->write(*sends_->folder, sends_->file, vesk::kit::json::to_text(all));
  } catch (...) {
    // A write whose folder could not be flushed may have replaced the file all the same: it is put back as it was,
    // as far as the disk lets it, so that no later merge takes the change as made.
    put_back(read, known, text);
    throw;
  }
  sends_->in_file = ids_of(mine, session_);
  sends_->kept = std::move(mine);
}

void Core::put_back(OutboxFiles::Read read, bool known, const std::string& text) noexcept {
  try {
    if (read == OutboxFiles::Read::Missing) {
      (void)sends_->folder->remove(sends_->file);
    } else if (known) {
      files_->write(*sends_->folder, sends_->file, text);
    }
  } catch (...) {
    // the disk refuses this too: the caller is told the change failed all the same
  }
}

bool Core::merge_file_or_later(const FileTurn& turn, bool write) noexcept {
  try {
    merge_file(turn, write);
  } catch (const KestrinError&) {
    return false;  // written again at the next save; a snapshot shows what the file holds meanwhile
  } catch (const vesk::kit::KitError&) {
    return false;  // the same
  } catch (const std::exception&) {
    return false;  // the same (no memory for the text)
  }
  clear_marks();
  return true;
}

void Core::clear_marks() noexcept {
  if (!sends_->folder || (sends_->marked.empty() && sends_->unsettled.empty())) return;
  const auto held = [&](const std::string& id) -> const PendingSend* {
    const auto found = std::find_if(sends_->kept.begin(), sends_->kept.end(),
                                    [&](const PendingSend& entry) { return entry.id == id; });
    return found == sends_->kept.end() ? nullptr : &*found;
  };
  const auto clear = [&](std::set<std::string>& ids, const auto& recorded) {
    for (auto it = ids.begin(); it != ids.end();) {
      const PendingSend* entry = held(*it);
      const bool settled = !sends_->claimed.contains(*it) && (!entry || recorded(*entry));
      const int error = settled ? sends_->folder->remove(sent_mark_of(sends_->file, *it)) : -1;
      it = error == 0 || error == ENOENT ? ids.erase(it) : std::next(it);
    }
  };
  // A send of this process: the file holds its answer. Waiting again, it is marked again before it is sent again.
  clear(sends_->marked, [](const PendingSend& entry) { return !is_on_its_way(entry) || entry.waiting.has_value(); });
  // A send found marked: only the file holding it taken or refused settles it.
  clear(sends_->unsettled, [](const PendingSend& entry) { return !is_on_its_way(entry); });
}

bool Core::settle_by_copy_heard(const PendingSend& entry) {
  const auto found = std::find_if(sends_->unmatched.begin(), sends_->unmatched.end(),
                                  [&](const OwnCopy& copy) { return may_be_copy_of(copy, entry); });
  if (found == sends_->unmatched.end()) return false;
  keep_last(sends_->matched, found->id);
  sends_->unmatched.erase(found);
  forget(entry.id);  // taken, and its copy is in the chat: settled
  return true;
}

bool Core::mark_sent(const PendingSend& entry) {
  std::shared_ptr<vesk::kit::Folder> folder;
  {
    std::lock_guard lock{sends_->mutex};
    folder = sends_->folder;
  }
  if (!folder) return true;  // no file: nothing outlives the process to send it again
  if (folder->touch(sent_mark_of(sends_->file, entry.id)) != 0) return false;
  std::lock_guard lock{sends_->mutex};
  sends_->marked.insert(entry.id);
  return true;
}

void Core::emit() {
  const PrincipalChatSnapshot snap = capture(true);
  listener_->on_chat(snap);
}

void Core::emit_all() {
  emit();
  emit_others();
}

void Core::emit_others() {
  std::vector<std::shared_ptr<Core>> views;
  {
    std::lock_guard lock{sends_->mutex};
    for (Core* view : sends_->views) {
      if (view == this) continue;
      if (auto alive = view->weak_from_this().lock()) views.push_back(std::move(alive));
    }
  }
  for (const auto& view : views) view->emit();
}

PrincipalChatSnapshot Core::snapshot() { return capture(false); }

PrincipalChatSnapshot Core::capture(bool for_listener) {
  const std::int64_t now_secs = now_ms_() / 1000;
  PrincipalChatSnapshot snap;
  {
    std::lock_guard lock{view_};
    if (for_listener) unshown_ = false;
    snap.session = session_;
    snap.messages = state_.log.messages();
    snap.thinking = state_.awaiting_reply || state_.log.status(now_secs).has_value();
    snap.connected = state_.connected;
    snap.problem = state_.problem;
    snap.access_ended = state_.access_ended;
  }
  std::lock_guard lock{sends_->mutex};
  snap.pending = sends_->kept;
  return snap;
}

void Core::send(const std::string& text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) return;
  PendingSend entry{vesk::kit::uuid_v4(), session_, std::move(trimmed), now_ms_(), std::nullopt, std::nullopt, false};
  {
    const FileTurn turn = file_turn();
    std::lock_guard lock{sends_->mutex};
    sends_->list.push_back(entry);
    try {
      merge_file(turn, true);
    } catch (...) {
      // Not kept: the person is told, and nothing of it is sent, shown or written by a later save.
      forget(entry.id);
      throw;
    }
  }
  {
    std::lock_guard lock{view_};
    state_.problem.reset();
  }
  emit_all();
  flush();
}

void Core::discard(const std::string& id) {
  {
    const FileTurn turn = file_turn();
    std::lock_guard lock{sends_->mutex};
    auto& list = sends_->list;
    const auto found = std::find_if(list.begin(), list.end(), [&](const PendingSend& p) { return p.id == id; });
    const std::optional<PendingSend> dropped = found == list.end() ? std::nullopt : std::optional(*found);
    const auto at = static_cast<std::size_t>(found - list.begin());
    const bool newly_removed = !sends_->removed.contains(id);
    forget(id);
    try {
      merge_file(turn, false);  // written when the file still holds it
    } catch (...) {
      // Still there on disk: it stays, for this process's saves too, and the person is told.
      if (newly_removed) {
        sends_->removed.erase(id);
        std::erase(sends_->removed_order, id);
      }
      if (dropped) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())), *dropped);
        sends_->in_file.erase(id);  // a later save writes it again, whatever the failed write left in the file
      }
      throw;
    }
  }
  emit_all();
}

void Core::stop() {
  std::unique_ptr<PrincipalStream> stream;
  {
    std::lock_guard lock{stream_mutex_};
    stream.swap(stream_);
  }
  if (stream) stream->stop();
  // A delivery thread pausing between passes looks again: a stopped view wants no further pass.
  std::lock_guard lock{sends_->mutex};
  sends_->wake.notify_all();
}

void Core::set_stream(std::unique_ptr<PrincipalStream> stream) {
  std::unique_ptr<PrincipalStream> old;
  {
    std::lock_guard lock{stream_mutex_};
    old = std::exchange(stream_, std::move(stream));
  }
  if (old) old->stop();
}

bool Core::has_stream() {
  std::lock_guard lock{stream_mutex_};
  return stream_ != nullptr;
}

void Core::flush() {
  if (!api_) return;
  std::lock_guard lock{sends_->mutex};
  sends_->woken = true;
  sends_->runner = this;
  if (sends_->delivering) {
    sends_->wake.notify_all();
    return;
  }
  try {
    vesk::kit::start_thread(&Core::run_deliveries, sends_).detach();
    sends_->delivering = true;
  } catch (const std::system_error&) {
    // No thread for now: the entries are saved, and the next flush starts one.
  }
}

// A registered view lives until its end takes the "chat sends" lock, so it is looked at here without a reference:
// dropping the last reference under that lock would wait on it.
Core* Core::candidate(Sends& sends, bool streaming) {
  const auto serves = [&](Core* view) { return !streaming || view->has_stream(); };
  if (sends.runner && serves(sends.runner)) return sends.runner;
  const auto found = std::find_if(sends.views.begin(), sends.views.end(), serves);
  return found == sends.views.end() ? nullptr : *found;
}

// A pass runs for every wake, on the view that woke the thread (a stopped one too: its send still goes out once).
// Further passes, kPassPause apart, run while the last one wants another and a view of the chat is still open; the
// thread holds a view only while its pass runs.
void Core::run_deliveries(const std::shared_ptr<Sends>& sends) {
  bool again = false;
  std::unique_lock lock{sends->mutex};
  // However the thread ends (the shell's runtime may end it inside a listener), the next send starts another.
  struct Done {
    Sends& sends;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      sends.delivering = false;
    }
  } const done{*sends, lock};
  for (;;) {
    if (!sends->woken) {
      if (!again) break;
      sends->wake.wait_for(lock, kPassPause, [&] { return sends->woken || !candidate(*sends, true); });
    }
    const bool woken = std::exchange(sends->woken, false);
    Core* const chosen = candidate(*sends, !woken);
    std::shared_ptr<Core> view = chosen ? chosen->weak_from_this().lock() : nullptr;
    if (!view) break;
    lock.unlock();
    try {
      again = view->pass();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      again = false;  // a listener that failed; the entries stay for the next pass
    }
    view.reset();  // the last reference may go here; the view's end takes the "chat sends" lock
    lock.lock();
  }
}

bool Core::pass() {
  std::lock_guard lock{send_};
  return deliver();
}

namespace {

// The entries one pass has claimed: whatever happens to the pass, they are free again when it ends.
class Claims {
 public:
  explicit Claims(Sends& sends) : sends_(sends) {}
  ~Claims() {
    std::lock_guard lock{sends_.mutex};
    for (const auto& id : ids_) sends_.claimed.erase(id);
  }
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // With the "chat sends" lock held.
  void claim(const std::string& id) {
    ids_.push_back(id);
    sends_.claimed.insert(id);
  }

 private:
  Sends& sends_;
  std::vector<std::string> ids_;
};

}  // namespace

bool Core::deliver() {
  std::optional<vesk::kit::Folder::FileLock> turn;
  try {
    turn = pass_turn(*sends_, session_);
  } catch (const vesk::kit::KitError&) {
    // No pass without the lock, whose wait is bounded: another pass (of this process, on the network, or of a
    // stopped process) holds it. The entries wait for the next pass, a pause from now.
    return true;
  }
  Claims claims(*sends_);
  std::vector<PendingSend> to_send;
  {
    const FileTurn file = file_turn();
    const std::int64_t now = now_ms_();
    std::lock_guard lock{sends_->mutex};
    // What other processes did since: their sends, and what they took, refused or removed.
    merge_file_or_later(file, false);
    bool changed = false;
    std::vector<std::string> run_out;
    auto& pending = sends_->list;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->failed || sends_->claimed.contains(it->id)) {
        ++it;
      } else if (is_taken(*it)) {
        if (!within(now, *it->accepted_at, kConfirmGraceMs)) run_out.push_back(it->id);
        ++it;
      } else {
        if (!within(now, it->created_at, kNeverTakenMs)) {
          // Too late to send: refused, and kept for the person to see until discarded.
          it->waiting = kNotSentWords;
          it->failed = true;
          changed = true;
        }
        ++it;
      }
    }
    for (const auto& id : run_out) forget(id);
    // A send marked as maybe gone by a pass that ended before the file held its answer is not sent again until it
    // is settled: by its copy in the chat (heard already, or when it comes), or by the stream catching up without
    // one. The marks are made without the folder's lock, and looked at also when it could not be had.
    std::vector<PendingSend> maybe_gone;
    for (const auto& entry : pending) {
      if (is_taken(entry) || entry.failed || sends_->claimed.contains(entry.id)) continue;
      if (sends_->unsettled.contains(entry.id)) {
        maybe_gone.push_back(entry);
        continue;
      }
      struct stat mark {};
      if (!sends_->marked.contains(entry.id) && sends_->folder &&
          sends_->folder->stat(sent_mark_of(sends_->file, entry.id), mark) == 0) {
        sends_->unsettled.insert(entry.id);
        maybe_gone.push_back(entry);
      }
    }
    for (const auto& entry : maybe_gone) changed = settle_by_copy_heard(entry) || changed;
    if (changed || !run_out.empty()) save(file);
    // An entry another view is sending now is that view's to send: it goes out once.
    for (const auto& entry : pending) {
      if (is_taken(entry) || entry.failed || sends_->claimed.contains(entry.id)) continue;
      if (sends_->unsettled.contains(entry.id)) continue;
      claims.claim(entry.id);
      to_send.push_back(entry);
    }
  }

  bool transient = false;
  bool access_ended = false;
  std::optional<std::string> problem;
  for (const auto& entry : to_send) {
    std::optional<KestrinError> failure;
    std::optional<std::int64_t> copy_at;  // the created_at of the send's copy, when it came before the answer
    // Recorded as maybe gone before it goes, or not sent: a full disk sends nothing rather than something twice.
    const bool recorded = mark_sent(entry);
    try {
      if (recorded) {
        api_->send_chat(session_, entry.text, {});
      } else {
        failure = KestrinError{KestrinError::Network{"the send cannot be recorded on the device"}};
      }
    } catch (const KestrinError& e) {
      failure = e;
    }
    if (failure && !failure->is_transient()) {
      const auto* refused = std::get_if<KestrinError::Api>(&failure->value);
      if (refused && (refused->status == 401 || refused->status == 403) &&
          failure->display().find("ai_consent_required") == std::string::npos) {
        access_ended = true;
      }
      problem = principal_problem(*failure);
    }
    {
      const FileTurn file = file_turn();
      const std::int64_t now = now_ms_();
      std::lock_guard lock{sends_->mutex};
      auto& pending = sends_->list;
      auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingSend& p) { return p.id == entry.id; });
      if (!failure) {
        if (found != pending.end()) {
          if (auto copy = take_copy(*sends_, *found)) {
            copy_at = copy->created_at;  // its copy came before the answer: settled
            forget(entry.id);
          } else {
            found->accepted_at = now;
            found->waiting.reset();
          }
        }
      } else if (failure->is_transient()) {
        if (found != pending.end()) found->waiting = kWaitingWords;
        transient = true;
      } else if (found != pending.end()) {
        found->waiting = kNotSentWords;
        found->failed = true;
      }
      sends_->claimed.erase(entry.id);
      save(file);
    }
    if (!failure) {
      std::lock_guard lock{view_};
      // A reply that came at or after the send's own copy has answered it already.
      if (!copy_at || state_.newest_reply_at < *copy_at) state_.awaiting_reply = true;
    }
    emit_all();
  }

  {
    std::lock_guard lock{view_};
    if (problem) state_.problem = problem;
    if (access_ended) state_.access_ended = true;
  }
  bool taken_left = false;
  {
    std::lock_guard lock{sends_->mutex};
    taken_left = std::any_of(sends_->list.begin(), sends_->list.end(), is_taken);
  }
  emit();
  return taken_left || transient;
}

void Core::on_message(ChatMessage message) {
  const bool own = message.direction == "from_orik";
  {
    std::lock_guard lock{view_};
    const bool clears = !own && !is_status_ping(message);
    if (!state_.log.add(message)) return;
    if (!std::exchange(unshown_, true)) unshown_since_ = std::chrono::steady_clock::now();
    if (clears) {
      state_.awaiting_reply = false;
      state_.newest_reply_at = std::max(state_.newest_reply_at, message.created_at);
    }
  }
  if (!own) return;
  bool cleared = false;
  {
    std::lock_guard lock{sends_->mutex};
    // Every open view of the chat hears the same message: it clears one entry, once.
    if (!heard(*sends_, message.id)) {
      std::string own_text = trim(message.text);
      auto& pending = sends_->list;
      const OwnCopy copy{message.id, own_text, message.created_at, 0};
      // A send taken, or one that may have gone before a pass ended (its copy settles it).
      const auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingSend& p) {
        return (is_taken(p) && p.text == own_text) ||
               (is_on_its_way(p) && sends_->unsettled.contains(p.id) && may_be_copy_of(copy, p));
      });
      if (found != pending.end()) {
        const std::string id = found->id;
        forget(id);
        keep_last(sends_->matched, message.id);
        cleared = true;
      } else if (std::any_of(pending.begin(), pending.end(), is_on_its_way)) {
        // The server may show a send before it answers: the entry finds its copy here once it is taken.
        keep_last(sends_->unmatched, OwnCopy{message.id, std::move(own_text), message.created_at, now_ms_()});
      }
    }
  }
  if (!cleared) return;
  save_in_turn();
  emit_others();  // this view shows it at the stream's next pause
}

// While messages keep coming (a piece of the body ends), they are shown once they have waited kShowEvery; once the
// stream has caught up, at once, unless the last such snapshot is younger than kShowEvery: then once that has
// passed with nothing more arriving. Snapshots for other reasons (a send, the stream's status) do not count.
void Core::on_pause(const WaitForMore& more) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock{view_};
    if (!unshown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!more) {
      if (now - unshown_since_ < kShowEvery) return;
    } else if (now - shown_at_ < kShowEvery) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(kShowEvery - (now - shown_at_));
    }
  }
  // Messages that keep coming are read first, and shown together at a later pause.
  if (wait > wait.zero() && more(wait)) return;
  emit();
  std::lock_guard lock{view_};
  shown_at_ = std::chrono::steady_clock::now();
}

void Core::on_caught_up() {
  bool resend = false;
  {
    std::lock_guard lock{sends_->mutex};
    // Every message the server had for the chat has been heard, and no copy settled these: they never reached it.
    for (auto it = sends_->unsettled.begin(); it != sends_->unsettled.end();) {
      const auto entry =
          std::find_if(sends_->list.begin(), sends_->list.end(), [&](const PendingSend& p) { return p.id == *it; });
      if (entry == sends_->list.end() || !is_on_its_way(*entry)) {
        ++it;  // its mark goes with the next save
        continue;
      }
      sends_->marked.insert(*it);  // sent again under the same mark
      it = sends_->unsettled.erase(it);
      resend = true;
    }
  }
  if (resend) flush();
}

void Core::on_status(std::int32_t status) {
  {
    std::lock_guard lock{view_};
    state_.connected = status == 200;
    if (status == 401 || status == 403) {
      state_.access_ended = true;
      state_.problem = "Your access has ended.";
    }
  }
  emit();
}

std::optional<std::int64_t> Core::resume_point() {
  std::lock_guard lock{view_};
  const std::int64_t newest = state_.log.newest_at();
  return newest > 0 ? std::optional(newest) : std::nullopt;
}

void ViewAdapter::on_message(ChatMessage message) {
  if (auto view = view_.lock()) view->on_message(std::move(message));
}

void ViewAdapter::on_status(std::int32_t status) {
  if (auto view = view_.lock()) view->on_status(status);
}

void ViewAdapter::on_pause(const WaitForMore& more) {
  if (auto view = view_.lock()) view->on_pause(more);
}

void ViewAdapter::on_caught_up() {
  if (auto view = view_.lock()) view->on_caught_up();
}

}  // namespace chat_view
}  // namespace kestrin
