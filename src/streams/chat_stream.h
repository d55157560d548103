// ChatStream: one session's chat as it happens, a long GET on the server's event stream on a thread of its own
// ("kestrin-chat"). Each `data:` line that reads as a ChatMessage goes to the listener; after any ending the
// stream waits 2 s and connects again, asking only for what is newer than its cursor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/ffi/object.h"
#include "kit/net/http.h"
#include "kit/process/listener_gate.h"
#include "src/api/kestrin_api.h"
#include "src/model/chat_log.h"
#include "src/streams/stream_agent.h"
#include "src/streams/streams.api.h"

namespace kestrin {

namespace streams {

inline constexpr std::chrono::milliseconds kChatRetry{2000};
inline constexpr char kChatThreadName[] = "kestrin-chat";

// What the stream's handle and its thread share.
struct ChatInner {
  explicit ChatInner(std::int64_t since, std::int64_t margin) : since(since), since_margin_secs(margin) {}

  // Raises the cursor to `value` when that is later.
  void raise(std::int64_t value);
  // Sets stopped, shuts the listener's gate, aborts the transfer in flight and wakes the wait. Never waits.
  void stop();
  // Waits `how_long` unless stopped; true when the stream goes on.
  bool wait(std::chrono::milliseconds how_long);

  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<std::int64_t> since;
  const std::int64_t since_margin_secs;
  std::atomic<bool> stopped{false};
  StreamAbort abort;
  // Every listener call passes it; stop shuts it.
  vesk::kit::ListenerGate gate;
};

// The query of one connect: session, generation when given, since = max(cursor - margin, 1) when the cursor is
// 1 or more.
vesk::kit::http::Pairs chat_query(std::string_view session, std::optional<std::int64_t> generation,
                                  std::int64_t cursor, std::int64_t margin);

// One `data:` line's message, or none for any other line or one that does not read.
std::optional<ChatMessage> chat_line_message(std::string_view line);

}  // namespace streams

class ChatStream final : public vesk::kit::ffi::Object {
 public:
  // Fails with the fault "spawn chat thread: …" when the thread cannot be started.
  static vesk::kit::ffi::Ref<ChatStream> start(vesk::kit::ffi::Ref<KestrinApi> api, std::string session,
                                               std::optional<std::int64_t> generation,
                                               std::optional<std::int64_t> since,
                                               std::shared_ptr<ChatListener> listener,
                                               std::int64_t since_margin_secs);
  // Releasing the last handle stops the stream without waiting: no listener call begins from then on. Its thread
  // is never joined.
  ~ChatStream() override { inner_->stop(); }

  void set_since(std::int64_t since) { inner_->raise(since); }
  std::optional<std::int64_t> since() const;
  // No listener call begins once it has returned; one under way on another thread is waited for up to
  // listener_wait() (200 ms) and may end after.
  void stop();

  explicit ChatStream(std::shared_ptr<streams::ChatInner> inner) : inner_(std::move(inner)) {}

 private:
  const std::shared_ptr<streams::ChatInner> inner_;
};

}  // namespace kestrin
