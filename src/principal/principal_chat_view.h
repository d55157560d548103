// PrincipalChatView: one open chat of a principal. Its message bubbles arrive on the chat's message stream; the
// person's sends wait in principal-outbox.json until the server takes them, delivered by a thread of the view's
// own that retries while the server cannot be reached; the shell's listener gets a snapshot at every change.
// The exported object is a thin handle over a shared core, which the stream's adapter and the resume point hold
// only weakly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/files/folder.h"
#include "src/error.h"
#include "src/model/chat_log.h"
#include "src/principal/principal_chat.h"
#include "src/principal/principal_shell.api.h"

namespace kestrin {

class PrincipalApi;

namespace chat_view {

inline constexpr std::int64_t kConfirmGraceMs = 30'000;
inline constexpr std::int64_t kNeverTakenMs = 600'000;
inline constexpr std::chrono::seconds kPassPause{3};
// While messages keep coming, the listener is handed a snapshot at most this often; the last state always follows.
inline constexpr std::chrono::milliseconds kShowEvery{50};
inline constexpr char kWaitingWords[] = "Waiting for connection…";
inline constexpr char kNotSentWords[] = "Not sent";
inline constexpr char kOutboxFile[] = "principal-outbox.json";

// Whether at most `limit` ms lie between `then` and `now`; a `then` after `now` counts as no time. Any two
// values, whatever a file held, compare without overflow.
bool within(std::int64_t now, std::int64_t then, std::int64_t limit);

// How the outbox file is read and written, by its name in the opened folder; the real one is the file system.
class OutboxFiles {
 public:
  enum class Read { Text, Missing, Failed };
  virtual ~OutboxFiles() = default;
  // The file's text (Text), no such file (Missing), or a read that failed (Failed).
  virtual Read read(const vesk::kit::Folder& folder, const std::string& name, std::string& text) = 0;
  // Throws KestrinError::Io when the write fails.
  virtual void write(const vesk::kit::Folder& folder, const std::string& name, const std::string& text) = 0;
  // Moves a file that does not parse out of the way; failures are ignored.
  virtual void set_aside(const vesk::kit::Folder& folder, const std::string& name, const std::string& to) noexcept = 0;
};
std::shared_ptr<OutboxFiles> disk_outbox();

// The sends of one chat in the outbox file, in file order; none when it is missing, unreadable or unparsable.
std::vector<PendingSend> pending_of(OutboxFiles& files, const std::filesystem::path& path, const std::string& session);

// What a view is given when it opens.
struct Opening {
  std::string session;
  std::optional<std::filesystem::path> outbox;
  std::shared_ptr<PrincipalChatViewListener> listener;
  std::shared_ptr<const PrincipalApi> api;  // none in fixture mode
  std::shared_ptr<OutboxFiles> files;
  std::function<std::int64_t()> now_ms;
};

struct ViewState {
  ChatLog log;
  std::optional<std::string> problem;
  bool awaiting_reply = false;
  bool connected = false;
  bool access_ended = false;
  std::int64_t newest_reply_at = 0;  // the newest created_at of a message that clears awaiting_reply
};

class Core;

// The person's own message as it came back on the stream, before a taken entry was there to clear.
struct OwnCopy {
  std::string id;
  std::string text;  // trimmed
  std::int64_t created_at = 0;
  std::int64_t arrived_ms = 0;  // on this device's clock
};

// The sends of one chat of one outbox file, shared by every view of that chat open in this process (found by the
// folder's identity and the file's name, however each view spells the path), so that a send goes out once however
// many views show it and no view's save drops another's entries. Guarded by the lock "chat sends".
struct Sends {
  std::shared_ptr<vesk::kit::Folder> folder;  // the outbox file's folder, opened once; none without a file
  std::string file;                           // the outbox file's name in it
  std::mutex mutex;
  std::vector<PendingSend> list;
  // The chat's entries as the outbox file last held them, written or read by this process: what a snapshot shows,
  // so that the shell never sees a change the file does not hold. The list itself without a file.
  std::vector<PendingSend> kept;
  std::set<std::string> claimed;  // ids a delivery pass is sending now
  // The ids of this chat the file held when this process last read or wrote it: one of them missing from the file
  // later was removed by another process (its copy seen, discarded, run out).
  std::set<std::string> in_file;
  // The ids this process removed or saw removed, the latest kRemovedKept: never written back, whoever holds them.
  std::set<std::string> removed;
  std::deque<std::string> removed_order;
  std::deque<std::string> matched;  // the person's own messages that already cleared an entry
  std::deque<OwnCopy> unmatched;    // the person's own messages that cleared nothing (yet)
  // Before an entry is sent, a mark that it may have gone is made in the outbox file's folder (sent_mark_of) and
  // flushed; it goes once the file records the send's outcome. `marked`: ids whose mark this process made (or
  // settled), to send or sent by it. `unsettled`: ids found marked by a pass that ended before the file recorded
  // the outcome: not sent again until the chat's own copy settles them as taken, or the stream has caught up
  // without one (then they are sent again, their mark kept).
  std::set<std::string> marked;
  std::set<std::string> unsettled;
  std::vector<Core*> views;         // registered by each view for its lifetime
  // The one delivery thread of these sends: it runs while a pass is wanted, and a flush wakes it.
  bool delivering = false;  // the thread runs
  bool woken = false;       // a pass is wanted now
  Core* runner = nullptr;   // the view whose flush came last, while it is registered
  std::condition_variable wake;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Opening opening);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Both throw KestrinError::Io naming the outbox file when it cannot be written (nor its folder's lock taken
  // within its bound): the chat is then as it was, and no snapshot showed the change.
  void send(const std::string& text);
  void discard(const std::string& id);
  PrincipalChatSnapshot snapshot();
  void stop();
  // Wakes the chat's delivery thread, starting it when none runs (live views only). A thread that cannot be
  // started leaves the entries to the next flush.
  void flush();
  // One delivery pass; whether another is wanted.
  bool deliver();
  // deliver() under the "chat send" lock, as a delivery thread runs it.
  bool pass();
  // A message is added to the log; the listener sees it at the next pause of the stream.
  void on_message(ChatMessage message);
  // Hands the listener the messages added since its last snapshot, at most once per kShowEvery while they keep
  // coming, and the last of them always.
  void on_pause(const WaitForMore& more);
  void on_status(std::int32_t status);
  // The stream has caught up: the sends found marked whose copy did not come are sent again.
  void on_caught_up();
  // Runs `change` on the state under the "chat view" lock.
  void with_state(const std::function<void(ViewState&)>& change);
  // Runs `change` on the chat's sends under the "chat sends" lock; the file is not written.
  void with_sends(const std::function<void(std::vector<PendingSend>&)>& change);
  // The newest created_at the log holds, when above 0.
  std::optional<std::int64_t> resume_point();
  void set_stream(std::unique_ptr<PrincipalStream> stream);
  void emit();

 private:
  bool has_stream();
  // The outbox file's folder with its lock held for one read-merge-write. It is taken before the "chat sends" lock
  // and never under it: a wait for another holder (at most Folder::kLockWait) holds up only the call that saves,
  // never a snapshot, a send or a delivery pass of this chat meanwhile. No folder without a file; no hold past the
  // wait: then `refusal` says why.
  struct FileTurn {
    std::shared_ptr<vesk::kit::Folder> folder;
    std::optional<vesk::kit::Folder::Lock> held;
    std::optional<KestrinError> refusal;
  };
  FileTurn file_turn();
  // With the "chat sends" lock held, in `turn`: the list merged with what other processes did to the file's entries
  // of this chat; the file is written when it lacks what the list holds, or always with `write`. Throws
  // KestrinError::Io naming the file when the turn was not had or the file could not be read or written: the list
  // keeps the change for a later save, and `kept` what the file holds.
  void merge_file(const FileTurn& turn, bool write);
  // The same, a failure left to the next save; whether it held. Once it holds, marks whose outcome the file now
  // records go (clear_marks).
  bool merge_file_or_later(const FileTurn& turn, bool write) noexcept;
  // With the "chat sends" lock held, once the file holds what the list says: removes the marks of sends whose
  // outcome it records (taken, refused, waiting again, or gone), and of unsettled ones it holds taken, refused or
  // no more.
  void clear_marks() noexcept;
  // With the "chat sends" lock held: settles an unsettled entry by an own copy heard already; whether it did.
  bool settle_by_copy_heard(const PendingSend& entry);
  // Makes the mark that `entry` may have gone, flushed; false when the disk refuses it (the entry is not sent).
  bool mark_sent(const PendingSend& entry);
  // After a failed write: the file as `read` found it (`text`, when it parsed), as far as the disk lets it.
  void put_back(OutboxFiles::Read read, bool known, const std::string& text) noexcept;
  void save(const FileTurn& turn) { merge_file_or_later(turn, true); }  // with the "chat sends" lock held
  // Takes a turn at the file and saves in it; a failure is left to the next save.
  void save_in_turn();
  // With the "chat sends" lock held: drops the entry from the list, and it stays dropped in every save.
  void forget(const std::string& id);
  // Emits a snapshot from every open view of this chat.
  void emit_all();
  // Emits a snapshot from every other open view of this chat.
  void emit_others();
  PrincipalChatSnapshot capture(bool for_listener);
  // The body of a chat's delivery thread: passes while one is wanted, a pause between them.
  static void run_deliveries(const std::shared_ptr<Sends>& sends);
  // With the "chat sends" lock held: a registered view of the chat (the runner when it serves), one whose stream
  // runs when `streaming`; none when no view serves.
  static Core* candidate(Sends& sends, bool streaming);

  const std::string session_;
  const std::optional<std::filesystem::path> outbox_;
  const std::shared_ptr<PrincipalChatViewListener> listener_;
  const std::shared_ptr<const PrincipalApi> api_;
  const std::shared_ptr<OutboxFiles> files_;
  const std::function<std::int64_t()> now_ms_;
  const std::shared_ptr<Sends> sends_;

  std::mutex view_;  // "chat view"
  ViewState state_;
  bool unshown_ = false;                                 // the log changed since the listener's last snapshot
  std::chrono::steady_clock::time_point unshown_since_;  // when it first did
  std::chrono::steady_clock::time_point shown_at_;       // when on_pause last handed the listener a snapshot
  std::mutex stream_mutex_;  // "chat stream"
  std::unique_ptr<PrincipalStream> stream_;
  std::mutex send_;  // "chat send"
};

// The message stream's listener: a weak reference to the view.
class ViewAdapter final : public PrincipalMessagesListener {
 public:
  explicit ViewAdapter(std::weak_ptr<Core> view) : view_(std::move(view)) {}
  void on_message(ChatMessage message) override;
  void on_status(std::int32_t status) override;
  void on_pause(const WaitForMore& more) override;
  void on_caught_up() override;

 private:
  const std::weak_ptr<Core> view_;
};

}  // namespace chat_view

class PrincipalChatView final : public vesk::kit::ffi::Object {
 public:
  explicit PrincipalChatView(std::shared_ptr<chat_view::Core> core) : core_(std::move(core)) {}
  // Releasing the view stops its stream; a delivery thread still running ends at its next check.
  ~PrincipalChatView() override { core_->stop(); }

  void send(const std::string& text) const { core_->send(text); }
  void discard(const std::string& id) const { core_->discard(id); }
  PrincipalChatSnapshot snapshot() const { return core_->snapshot(); }
  void stop() const { core_->stop(); }
  const std::shared_ptr<chat_view::Core>& core() const { return core_; }

 private:
  const std::shared_ptr<chat_view::Core> core_;
};

}  // namespace kestrin
