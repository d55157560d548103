// The principal's live streams and wire records: the chat-list socket and one chat's message event stream, each a
// PrincipalStream on a thread of its own that reconnects until it is stopped, asks its token source for a fresh
// token before every connection and reports to its listener on that thread. Also the principal's chat routes
// on PrincipalApi (principal_chat_routes.cpp) and the voice outbox's wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/net/authed_http.h"
#include "kit/net/backoff.h"
#include "kit/net/socket_connect.h"
#include "kit/process/listener_gate.h"
#include "src/model/chat_log.h"
#include "src/principal/principal_chat.api.h"
#include "src/streams/stream_agent.h"

namespace kestrin {

// Hears the chat-list stream, on its thread.
class PrincipalChatsListener {
 public:
  virtual ~PrincipalChatsListener() = default;
  virtual void on_chats(std::vector<PrincipalChat> chats) = 0;
  virtual void on_closed(std::int32_t code) = 0;
};

// Waits up to the given time for more of a stream's body: whether some arrived.
using WaitForMore = streams::StreamReader::WaitForMore;

// Hears one chat's message stream, on its thread.
class PrincipalMessagesListener {
 public:
  virtual ~PrincipalMessagesListener() = default;
  virtual void on_message(ChatMessage message) = 0;
  virtual void on_status(std::int32_t status) = 0;
  // The messages handed over so far can be shown. After each piece of the body `more` is empty; once what had
  // arrived has all been handed over, and about once a second while nothing arrives, it waits up to the time given
  // for more of the body and answers whether some came; when a connection has ended it answers false at once. A
  // listener that shows every message as it comes needs nothing here.
  virtual void on_pause(const WaitForMore& more) { (void)more; }
  // Everything the open connection had delivered has been handed over (called before such an on_pause): the
  // chat's messages up to now have all been heard, as far as the server has sent them.
  virtual void on_caught_up() {}
};

// The newest created_at (Unix seconds) a chat has seen; asked on every connection. The stream asks from a few
// seconds before it (kResumeMarginSecs), so that a message of the same second that came meanwhile is not missed;
// the messages it hands over again carry ids the listener has seen.
using ResumePoint = std::function<std::optional<std::int64_t>()>;

// What a stream's handle and its thread share: the stop flag, the abort of the transfer in flight, and the gate
// every call of the stream's listener passes, which the flag shuts.
class StreamStop {
 public:
  void raise() {
    stopped_.store(true, std::memory_order_release);
    gate_.shut();
    abort_.abort();
  }
  bool raised() const noexcept { return stopped_.load(std::memory_order_acquire); }
  const streams::StreamAbort& abort() const noexcept { return abort_; }
  // Runs a call of the listener unless raised; false when it was (nothing ran).
  template <class Call>
  bool pass(Call&& call) const {
    return gate_.pass(std::forward<Call>(call));
  }
  // Waits up to `bound` for a listener call under way on another thread.
  bool wait_idle(std::chrono::steady_clock::duration bound) const { return gate_.wait_idle(bound); }

 private:
  std::atomic<bool> stopped_{false};
  streams::StreamAbort abort_;
  mutable vesk::kit::ListenerGate gate_;
};

// One live principal stream: one unnamed thread running a body until the stop flag is raised. Neither stop nor
// dropping the stream waits for the thread.
class PrincipalStream {
 public:
  using Body = std::function<void(const StreamStop&)>;

  // Starts the thread; failing to start one is a fault.
  static std::unique_ptr<PrincipalStream> spawn(Body body);
  ~PrincipalStream();
  PrincipalStream(const PrincipalStream&) = delete;
  PrincipalStream& operator=(const PrincipalStream&) = delete;

  // Raises the flag: no listener call begins once it has returned; one under way on another thread is waited for
  // up to listener_wait() (200 ms) and may end after. Joins the thread only when it has already ended.
  void stop();

  struct Shared {
    StreamStop stop;
    std::atomic<bool> finished{false};
  };
  explicit PrincipalStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  void release_thread();

  std::shared_ptr<Shared> shared_;
  std::mutex thread_mutex_;  // "stream thread"
  std::optional<std::thread> thread_;
};

namespace principal_chat {

inline constexpr std::string_view kStatePath = "/api/principal/state/ws";
inline constexpr std::string_view kStreamPath = "/api/principal/chat/stream";
inline constexpr std::chrono::milliseconds kMessageRetry{2000};
inline constexpr std::chrono::milliseconds kSocketReadWait{50};
inline constexpr std::int64_t kResumeMarginSecs = 5;

// The list stream's reconnect delays: 300 ms after 1012, 3,000 ms after a token failure, else 2,000 ms.
vesk::kit::BackoffPolicy list_policy();

// Waits `ms` (0 when negative) in 20 ms steps; true when the whole time passed, false once the flag is raised.
bool nap(const StreamStop& stop, std::int64_t ms);

// The chat list of a "state" frame (possibly empty); none for any other frame or text that does not read.
std::optional<std::vector<PrincipalChat>> parse_chat_list(std::string_view text);

// Opens the list socket with `token` in x-session-token (none when empty); KestrinError::Network "<url>: …". The
// stop ends the attempt's waits (name lookup, connect, handshakes) at once.
std::unique_ptr<vesk::kit::socket::Connection> connect_with_token(const std::string& url, const std::string& token,
                                                                  const StreamStop& stop);

// Serves the open socket until it ends: the close code (1005 without one, -1 for a failure, 1000 after a stop).
std::int32_t run_chat_socket(vesk::kit::socket::Connection& socket, const StreamStop& stop,
                             PrincipalChatsListener& listener);

// One connection of a message stream: the status to on_status, then each "data:" line that reads as a
// ChatMessage to on_message, and on_pause (when given) as PrincipalMessagesListener::on_pause says.
// KestrinError::Network when no answer came. The token is taken over (left empty) and zeroed once the answer's head
// arrives: the open stream keeps no copy of it.
void read_chat_sse(const std::string& url, std::string& token, const StreamStop& stop,
                   const std::function<void(std::int32_t)>& on_status,
                   const std::function<void(ChatMessage)>& on_message,
                   const std::function<void(const WaitForMore&)>& on_pause = nullptr);

// The stream bodies.
PrincipalStream::Body list_body(std::string socket_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                std::shared_ptr<PrincipalChatsListener> listener);
PrincipalStream::Body message_body(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                   std::string session, ResumePoint resume,
                                   std::shared_ptr<PrincipalMessagesListener> listener);

// The message stream's query: the session, then "since" when the resume point gives one: kResumeMarginSecs
// before it, and never below 1.
vesk::kit::http::Pairs message_query(std::string_view session, std::optional<std::int64_t> since);

// {"mime","name","size","url"} of one attachment.
vesk::kit::json::Value attachment_json(const PrincipalAttachment& attachment);

}  // namespace principal_chat

// The voice outbox's wire to the server.
class VoiceWire {
 public:
  struct Presigned {
    std::string upload_url;
    std::string public_url;
  };
  virtual ~VoiceWire() = default;
  virtual Presigned presign(std::string_view target, std::string_view rid) const = 0;
  virtual void put(std::string_view url, const std::vector<std::uint8_t>& bytes) const = 0;
  // The chat the recording landed in, when the server names one (or the given chat).
  virtual std::optional<std::string> deliver(const std::optional<std::string>& session, std::string_view public_url,
                                             std::string_view key_b64, std::string_view rid) const = 0;
};

}  // namespace kestrin
