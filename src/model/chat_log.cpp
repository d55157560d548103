/*
 * Sorts each new message into a bubble or a status ping and derives the read marker and status
 * line from the pings. The log's add is the only writer of that state; the other methods just
 * compute from it. The shared wrapper sends each call through one locked gate, so an add and a
 * read never interleave.
 */
#include "src/model/chat_log.h"

#include <algorithm>

#include "kit/ffi/fault.h"
#include "kit/text/unicode.h"

namespace kestrin {

namespace {

constexpr std::size_t kMaxPingChars = 119;
constexpr int64_t kStatusWindowSecs = 90;

std::string_view word_of(const ChatMessage& m) { return vesk::kit::unicode::trim(m.text); }

// On equal times the message added later wins, because the comparison is >= rather than >.
void keep_newer(std::optional<ChatMessage>& slot, const ChatMessage& m) {
  if (!slot || m.created_at >= slot->created_at) slot = m;
}

}  // namespace

// The owner's own "idle" or "working" stays a bubble, since direction is tested first. The three
// words must match exactly once trimmed, while "Ran " is looked for in the untrimmed text.
bool is_status_ping(const ChatMessage& message) {
  if (message.direction == "from_orik") return false;
  if (vesk::kit::unicode::char_count(message.text) > kMaxPingChars) return false;
  const std::string_view word = word_of(message);
  if (word == "idle" || word == "received" || word == "working") return true;
  return message.text.starts_with("Ran ");
}

bool chat_is_status_ping(std::string direction, std::string text) {
  return is_status_ping(ChatMessage{"", std::move(direction), std::move(text), 0});
}

bool ChatLog::add(const ChatMessage& message) {
  if (!ids_.insert(message.id).second) return false;
  newest_at_ = std::max(newest_at_, message.created_at);
  if (!is_status_ping(message)) {
    bubbles_.insert(message);
    // A bubble settles the status: pings no newer than it stop showing.
    settled_at_ = std::max(settled_at_, message.created_at);
    return true;
  }
  keep_newer(last_ping_, message);
  const std::string_view word = word_of(message);
  // An idle ping settles the status and returns early, so it never becomes the active ping.
  if (word == "idle") {
    settled_at_ = std::max(settled_at_, message.created_at);
    return true;
  }
  if (word == "received") {
    read_up_to_ = std::max(read_up_to_, message.created_at);
    keep_newer(last_received_, message);
  }
  // Reached by "received", "working" and "Ran " pings alike.
  keep_newer(active_ping_, message);
  return true;
}

std::optional<std::string> ChatLog::status(int64_t now_secs) const {
  if (!active_ping_) return std::nullopt;
  const int64_t c = active_ping_->created_at;
  // A ping from the future counts as current; compare without overflowing.
  const bool recent = now_secs <= c || static_cast<uint64_t>(now_secs) - static_cast<uint64_t>(c) <=
                                           static_cast<uint64_t>(kStatusWindowSecs);
  // With a ping at 1000 and nothing settled since, 1090 still shows it and 1091 does not. A bubble
  // or idle ping of the same second hides it, as the comparison is strict.
  if (!(settled_at_ < c && recent)) return std::nullopt;
  return std::string(word_of(*active_ping_) == "received" ? "received" : "working");
}

bool ChatLog::is_read(const ChatMessage& message) const {
  return message.direction == "from_orik" && message.created_at <= read_up_to_;
}

std::vector<ChatMessage> ChatLog::messages() const {
  return std::vector<ChatMessage>(bubbles_.begin(), bubbles_.end());
}

std::vector<ChatMessage> ChatLog::snapshot() const {
  std::vector<ChatMessage> out = messages();
  // Both slots can hold the same "received" ping; the search keeps it from being listed twice.
  for (const auto* ping : {&last_received_, &last_ping_})
    if (*ping && std::find(out.begin(), out.end(), **ping) == out.end()) out.push_back(**ping);
  return out;
}

vesk::kit::ffi::Ref<ChatHistory> ChatHistory::create() { return vesk::kit::ffi::Ref<ChatHistory>::make(); }

template <class F>
auto ChatHistory::locked(F&& f) {
  std::lock_guard lock(mu_);
  if (broken_) throw vesk::kit::ffi::Fault("ChatHistory is unusable after an earlier failure");
  try {
    return f(log_);
  } catch (...) {
    // An add records the id before the bubble, so after a failure in between, a retry would pass
    // for a duplicate.
    broken_ = true;
    throw;
  }
}

bool ChatHistory::add(ChatMessage message) {
  return locked([&](ChatLog& log) { return log.add(message); });
}
bool ChatHistory::is_read(ChatMessage message) {
  return locked([&](ChatLog& log) { return log.is_read(message); });
}
std::vector<ChatMessage> ChatHistory::messages() {
  return locked([](ChatLog& log) { return log.messages(); });
}
int64_t ChatHistory::newest_at() {
  return locked([](ChatLog& log) { return log.newest_at(); });
}
int64_t ChatHistory::read_up_to() {
  return locked([](ChatLog& log) { return log.read_up_to(); });
}
std::vector<ChatMessage> ChatHistory::snapshot() {
  return locked([](ChatLog& log) { return log.snapshot(); });
}
std::optional<std::string> ChatHistory::status(int64_t now_secs) {
  return locked([&](ChatLog& log) { return log.status(now_secs); });
}

}  // namespace kestrin
