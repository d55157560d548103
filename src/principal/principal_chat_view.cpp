#include "src/principal/principal_chat_view.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include "kit/crypto/uuid.h"
#include "kit/ffi/fault.h"
#include "kit/files/read_file.h"
#include "kit/json/json.h"
#include "kit/lasting.h"
#include "kit/threads.h"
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
  Read read(const fs::path& path, std::string& text) override {
    auto file = vesk::kit::read_file(path);
    if (file.error == ENOENT) return Read::Missing;
    if (!file.ok()) return Read::Failed;
    text = std::move(file.bytes);
    return Read::Text;
  }
  void write(const fs::path& path, const std::string& text) override { app::write_atomic(path, text); }
  void set_aside(const fs::path& path, const fs::path& to) noexcept override {
    std::error_code ec;
    fs::rename(path, to, ec);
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

std::string key_of(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// Saves of every view of one outbox file follow one another, so that no view's read-merge-write loses another
// chat's entries.
std::mutex& outbox_lock(const fs::path& path) {
  static std::mutex& guard = *new std::mutex;  // never freed, as the table it guards is kept
  static auto* const locks = vesk::kit::make_lasting<std::map<std::string, std::unique_ptr<std::mutex>>>();
  std::lock_guard lock{guard};
  auto& slot = (*locks)[key_of(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The sends of one chat of one outbox file, shared while any view of it is open; a view without a file has its own.
std::shared_ptr<Sends> sends_for(const std::optional<fs::path>& outbox, const std::string& session) {
  if (!outbox) return std::make_shared<Sends>();
  static std::mutex& guard = *new std::mutex;  // never freed, as the table it guards is kept
  static auto* const shared =
      vesk::kit::make_lasting<std::map<std::pair<std::string, std::string>, std::weak_ptr<Sends>>>();
  std::lock_guard lock{guard};
  std::erase_if(*shared, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*shared)[{key_of(*outbox), session}];
  auto sends = slot.lock();
  if (!sends) {
    sends = std::make_shared<Sends>();
    sends->read = false;
    slot = sends;
  }
  return sends;
}

// Puts the file's entries of `session` that the list does not hold before the list's own, in file order: they
// were sent before anything this process added.
void take_in(std::vector<PendingSend>& list, const std::vector<PendingSend>& file, const std::string& session) {
  std::vector<PendingSend> merged;
  for (const auto& entry : file) {
    const bool known =
        std::any_of(list.begin(), list.end(), [&](const PendingSend& p) { return p.id == entry.id; }) ||
        std::any_of(merged.begin(), merged.end(), [&](const PendingSend& p) { return p.id == entry.id; });
    if (entry.session == session && !known) merged.push_back(entry);
  }
  merged.insert(merged.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  list = std::move(merged);
}

bool is_taken(const PendingSend& entry) { return entry.accepted_at.has_value(); }

}  // namespace

bool within(std::int64_t now, std::int64_t then, std::int64_t limit) {
  if (then >= now) return true;
  // now > then: the difference is below 2^64 and exact in unsigned arithmetic.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then) <= static_cast<std::uint64_t>(limit);
}

std::shared_ptr<OutboxFiles> disk_outbox() { return std::make_shared<DiskOutbox>(); }

std::vector<PendingSend> pending_of(OutboxFiles& files, const fs::path& path, const std::string& session) {
  std::string text;
  if (files.read(path, text) != OutboxFiles::Read::Text) return {};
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
  std::lock_guard lock{sends_->mutex};
  sends_->views.push_back(this);
  read_unread();
}

Core::~Core() {
  std::lock_guard lock{sends_->mutex};
  std::erase(sends_->views, this);
}

void Core::with_state(const std::function<void(ViewState&)>& change) {
  std::lock_guard lock{view_};
  change(state_);
}

void Core::with_sends(const std::function<void(std::vector<PendingSend>&)>& change) {
  std::lock_guard lock{sends_->mutex};
  change(sends_->list);
}

void Core::read_unread() {
  if (sends_->read || !outbox_) return;
  std::lock_guard file{outbox_lock(*outbox_)};
  std::string text;
  switch (files_->read(*outbox_, text)) {
    case OutboxFiles::Read::Failed:
      return;  // tried again at the next save or pass
    case OutboxFiles::Read::Missing:
      break;
    case OutboxFiles::Read::Text:
      if (auto parsed = parse_outbox(text)) take_in(sends_->list, *parsed, session_);
      break;
  }
  sends_->read = true;
}

void Core::save() {
  if (!outbox_) return;
  std::lock_guard file{outbox_lock(*outbox_)};
  std::string text;
  std::vector<PendingSend> all;
  switch (files_->read(*outbox_, text)) {
    case OutboxFiles::Read::Failed:
      return;  // the file stays as it is; our entries stay in memory for the next save
    case OutboxFiles::Read::Missing:
      break;
    case OutboxFiles::Read::Text:
      if (auto parsed = parse_outbox(text)) {
        all = std::move(*parsed);
      } else {
        fs::path aside = *outbox_;
        aside += ".corrupt-" + std::to_string(now_ms_());
        files_->set_aside(*outbox_, aside);
      }
      break;
  }
  if (!sends_->read) {
    take_in(sends_->list, all, session_);
    sends_->read = true;
  }
  std::erase_if(all, [&](const PendingSend& entry) { return entry.session == session_; });
  all.insert(all.end(), sends_->list.begin(), sends_->list.end());
  try {
    files_->write(*outbox_, vesk::kit::json::to_text(all));
  } catch (const KestrinError&) {
    // written again at the next save
  }
}

void Core::emit() {
  const PrincipalChatSnapshot snap = snapshot();
  listener_->on_chat(snap);
}

void Core::emit_all() {
  std::vector<std::shared_ptr<Core>> views;
  {
    std::lock_guard lock{sends_->mutex};
    for (Core* view : sends_->views) {
      if (view == this) continue;
      if (auto alive = view->weak_from_this().lock()) views.push_back(std::move(alive));
    }
  }
  emit();
  for (const auto& view : views) view->emit();
}

PrincipalChatSnapshot Core::snapshot() {
  const std::int64_t now_secs = now_ms_() / 1000;
  PrincipalChatSnapshot snap;
  {
    std::lock_guard lock{view_};
    snap.session = session_;
    snap.messages = state_.log.messages();
    snap.thinking = state_.awaiting_reply || state_.log.status(now_secs).has_value();
    snap.connected = state_.connected;
    snap.problem = state_.problem;
    snap.access_ended = state_.access_ended;
  }
  std::lock_guard lock{sends_->mutex};
  snap.pending = sends_->list;
  return snap;
}

void Core::send(const std::string& text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) return;
  {
    std::lock_guard lock{view_};
    state_.problem.reset();
  }
  {
    std::lock_guard lock{sends_->mutex};
    sends_->list.push_back(
        PendingSend{vesk::kit::uuid_v4(), session_, std::move(trimmed), now_ms_(), std::nullopt, std::nullopt, false});
    save();
  }
  emit_all();
  flush();
}

void Core::discard(const std::string& id) {
  {
    std::lock_guard lock{sends_->mutex};
    std::erase_if(sends_->list, [&](const PendingSend& entry) { return entry.id == id; });
    save();
  }
  emit_all();
}

void Core::stop() {
  std::unique_ptr<PrincipalStream> stream;
  {
    std::lock_guard lock{stream_mutex_};
    stream.swap(stream_);
    stopped_.notify_all();
  }
  if (stream) stream->stop();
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

bool Core::pause_between_passes() {
  std::unique_lock lock{stream_mutex_};
  stopped_.wait_for(lock, kPassPause, [&] { return stream_ == nullptr; });
  return stream_ != nullptr;
}

void Core::flush() {
  if (!api_) return;
  auto self = shared_from_this();
  try {
    vesk::kit::start_thread([self] {
      for (;;) {
        bool again = false;
        try {
          again = self->pass();
        } catch (...) {
          again = false;  // a listener that failed; the entries stay for the next pass
        }
        if (!again || self.use_count() == 1 || !self->has_stream()) return;
        if (!self->pause_between_passes() || self.use_count() == 1) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    throw vesk::kit::ffi::Fault(std::string("spawn chat delivery: ") + e.what());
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
  Claims claims(*sends_);
  std::vector<PendingSend> to_send;
  {
    const std::int64_t now = now_ms_();
    std::lock_guard lock{sends_->mutex};
    read_unread();
    bool changed = false;
    auto& pending = sends_->list;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->failed || sends_->claimed.contains(it->id)) {
        ++it;
      } else if (is_taken(*it)) {
        if (within(now, *it->accepted_at, kConfirmGraceMs)) {
          ++it;
        } else {
          it = pending.erase(it);
          changed = true;
        }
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
    if (changed) save();
    // An entry another view is sending now is that view's to send: it goes out once.
    for (const auto& entry : pending) {
      if (is_taken(entry) || entry.failed || sends_->claimed.contains(entry.id)) continue;
      claims.claim(entry.id);
      to_send.push_back(entry);
    }
  }

  bool transient = false;
  bool access_ended = false;
  std::optional<std::string> problem;
  for (const auto& entry : to_send) {
    std::optional<KestrinError> failure;
    try {
      api_->send_chat(session_, entry.text, {});
    } catch (const KestrinError& e) {
      failure = e;
    }
    if (!failure) {
      std::lock_guard lock{view_};
      state_.awaiting_reply = true;
    } else if (!failure->is_transient()) {
      const auto* refused = std::get_if<KestrinError::Api>(&failure->value);
      if (refused && (refused->status == 401 || refused->status == 403) &&
          failure->display().find("ai_consent_required") == std::string::npos) {
        access_ended = true;
      }
      problem = principal_problem(*failure);
    }
    {
      const std::int64_t now = now_ms_();
      std::lock_guard lock{sends_->mutex};
      auto& pending = sends_->list;
      auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingSend& p) { return p.id == entry.id; });
      if (!failure) {
        if (found != pending.end()) {
          found->accepted_at = now;
          found->waiting.reset();
        }
      } else if (failure->is_transient()) {
        if (found != pending.end()) found->waiting = kWaitingWords;
        transient = true;
      } else if (found != pending.end()) {
        found->waiting = kNotSentWords;
        found->failed = true;
      }
      sends_->claimed.erase(entry.id);
      save();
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
    if (clears) state_.awaiting_reply = false;
  }
  bool cleared = false;
  if (own) {
    const std::string own_text = trim(message.text);
    std::lock_guard lock{sends_->mutex};
    // Every open view of the chat hears the same message: it clears one entry, once.
    auto& matched = sends_->matched;
    if (std::find(matched.begin(), matched.end(), message.id) == matched.end()) {
      auto& pending = sends_->list;
      auto found = std::find_if(pending.begin(), pending.end(),
                                [&](const PendingSend& p) { return is_taken(p) && p.text == own_text; });
      if (found != pending.end()) {
        pending.erase(found);
        matched.push_back(message.id);
        if (matched.size() > kMatchedKept) matched.pop_front();
        save();
        cleared = true;
      }
    }
  }
  if (cleared) {
    emit_all();
  } else {
    emit();
  }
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

}  // namespace chat_view
}  // namespace kestrin
