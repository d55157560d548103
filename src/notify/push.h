// Push: the wake reader (`parse_push_wake`), the stored-message reader (`push::text`, `push::from_data`) and the
// live push stream `PushLive` (push_live.cpp), a long GET on the box's event stream on its own thread
// ("kestrin-push-live"). The KestrinApi calls of push are in push_calls.cpp.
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
#include "kit/json/fwd.h"
#include "kit/process/listener_gate.h"
#include "src/api/kestrin_api.h"
#include "src/notify/push.api.h"
#include "src/streams/stream_agent.h"

namespace kestrin {

// A wake's own reader: the object (or the array form) of "type", "m", "urgent", "alert"; a repeat of one of these
// four keys fails, any other key is skipped and may come twice.
void json_read(vesk::kit::json::Cursor& c, PushWake& out);

namespace push {

inline constexpr std::chrono::milliseconds PUSH_LIVE_RECONNECT_MS{3000};
// Linux keeps the first 15 bytes: "kestrin-push-li".
inline constexpr char kPushThreadName[] = "kestrin-push-live";
inline constexpr std::string_view kApp = "vesk-kestrin";

// The wake of a push payload or a data line's payload; none when it does not read or names no message.
std::optional<PushWake> parse_push_wake(std::string_view json);

// The member `key` of `data` when it is a non-empty JSON string; none otherwise.
std::optional<std::string> text(const vesk::kit::json::Value& data, std::string_view key);

// The message a fetched envelope's data makes, or none without a title.
std::optional<PushMessage> from_data(std::string_view message_id, const vesk::kit::json::Value& data);

// An optional sign, one or more ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimal_i64(std::string_view text);

// Not empty; ASCII hexadecimal digits and "-" only.
bool message_id_ok(std::string_view id);

// What the stream's handle and its thread share.
struct LiveInner {
  // Sets the stop flag, shuts the listener's gate, aborts the transfer in flight and wakes the pause. Never waits.
  void stop();
  // Waits `how_long` unless stopped; after a spurious wake-up it waits again until the deadline.
  void nap(std::chrono::milliseconds how_long);

  std::mutex lock;
  std::condition_variable cv;
  std::atomic<bool> stopped{false};
  streams::StreamAbort abort;
  // Every listener call passes it; stop shuts it.
  vesk::kit::ListenerGate gate;
};

}  // namespace push

class PushLive final : public vesk::kit::ffi::Object {
 public:
  // Fails with the fault "spawn push live thread: …" when the thread cannot be started.
  static vesk::kit::ffi::Ref<PushLive> start(vesk::kit::ffi::Ref<KestrinApi> api,
                                             std::shared_ptr<PushLiveListener> listener);
  // Releasing the last handle stops the stream without waiting: no listener call begins from then on. Its thread
  // is never joined.
  ~PushLive() override { inner_->stop(); }

  // No listener call begins once it has returned; one under way on another thread is waited for up to
  // listener_wait() (200 ms) and may end after.
  void stop();

  explicit PushLive(std::shared_ptr<push::LiveInner> inner) : inner_(std::move(inner)) {}

 private:
  const std::shared_ptr<push::LiveInner> inner_;
};

}  // namespace kestrin
