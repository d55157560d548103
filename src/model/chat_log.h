// One chat's log: de-duplication by id, bubbles in display order, the read
// marker for the owner's messages, the status line and the stream cursor.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/keyed_hash.h"
#include "src/model/chat_log.api.h"

namespace kestrin {

// A session's status signal ("received", "working", "Ran …", "idle") rather than a bubble.
bool is_status_ping(const ChatMessage& message);
bool chat_is_status_ping(std::string direction, std::string text);

// Not safe for concurrent use: its holder serialises access.
class ChatLog {
 public:
  // True when the message was new; a known id changes nothing.
  bool add(const ChatMessage& message);
  // "working" or "received" while the newest ping is current at now_secs.
  std::optional<std::string> status(int64_t now_secs) const;
  bool is_read(const ChatMessage& message) const;
  // The bubbles, by created_at then id: kept in that order as they are added, so a copy costs no sort.
  std::vector<ChatMessage> messages() const;
  // The bubbles plus the pings that carry the read marker and the status line.
  std::vector<ChatMessage> snapshot() const;
  int64_t newest_at() const { return newest_at_; }
  int64_t read_up_to() const { return read_up_to_; }

 private:
  struct ByTime {
    bool operator()(const ChatMessage& a, const ChatMessage& b) const {
      return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
    }
  };
  vesk::kit::KeyedSet<std::string> ids_;  // every message's, status pings' too
  std::set<ChatMessage, ByTime> bubbles_;
  std::optional<ChatMessage> active_ping_;
  std::optional<ChatMessage> last_ping_;
  std::optional<ChatMessage> last_received_;
  int64_t settled_at_ = 0;
  int64_t read_up_to_ = 0;
  int64_t newest_at_ = 0;
};

// A ChatLog behind one lock, shared with a shell.
class ChatHistory : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<ChatHistory> create();
  bool add(ChatMessage message);
  bool is_read(ChatMessage message);
  std::vector<ChatMessage> messages();
  int64_t newest_at();
  int64_t read_up_to();
  std::vector<ChatMessage> snapshot();
  std::optional<std::string> status(int64_t now_secs);

 private:
  // Runs `f` on the log under the lock. A call that fails part-way leaves the
  // object broken: every later call fails rather than read a half-updated log.
  template <class F>
  auto locked(F&& f);
  std::mutex mu_;
  bool broken_ = false;
  ChatLog log_;
};

}  // namespace kestrin
