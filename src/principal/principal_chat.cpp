/*
 * Runs a reconnecting stream on a thread of its own and supplies the two loops it can run: one
 * keeps the chat-list socket open, the other reads one chat's messages as server-sent events. Each
 * turn of a loop asks for a token, connects, serves the connection until it ends, reports to the
 * listener and naps before the next try. The handle and its thread share one Shared block, so the
 * thread may outlive the handle. Listener calls go through tell, which drops them once the stop
 * flag is raised; the loops look at the same flag between steps, and raising it also aborts the
 * transfer in flight.
 */
#include "src/principal/principal_chat.h"

#include <limits>
#include <system_error>
#include <utility>

#include "kit/ffi/fault.h"
#include "kit/ffi/wipe.h"
#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/net/net.h"
#include "kit/process/thread_end.h"
#include "kit/text/utf8.h"
#include "kit/process/threads.h"
#include "src/json_text.h"
#include "src/streams/line_reader.h"

namespace kestrin {

namespace json = vesk::kit::json;
using vesk::kit::socket::Received;

// The thread captures the shared block by value, so the flag and the gate stay valid after the
// handle is destroyed.
std::unique_ptr<PrincipalStream> PrincipalStream::spawn(Body body) {
  auto shared = std::make_shared<Shared>();
  auto stream = std::make_unique<PrincipalStream>(shared);
  try {
    stream->thread_.emplace(vesk::kit::start_thread([shared, body = std::move(body)] {
      try {
        body(shared->stop);
      } catch (const abi::__forced_unwind&) {
        // Forced unwinding is how glibc ends a thread on cancellation or pthread_exit. It has to
        // be rethrown, since a catch-all that swallows it aborts the process.
        throw;
      } catch (...) {
        // A fault that ends the body ends the stream; nobody is waiting to hear it.
      }
      // Stored last, once the body is over, and paired with the acquire load in release_thread:
      // whoever reads true can join with next to no wait.
      shared->finished.store(true, std::memory_order_release);
    }));
  } catch (const std::system_error& e) {
    // The thread failed to start, so thread_ is still empty and destroying the handle on the way
    // out has nothing to release.
    throw vesk::kit::ffi::Fault(std::string("spawn principal stream: ") + e.what());
  }
  return stream;
}

// Releasing never waits: no listener call begins from then on.
PrincipalStream::~PrincipalStream() {
  shared_->stop.raise();
  release_thread();
}

// The flag goes up before the wait, so no new listener call can begin meanwhile. The result of the
// wait is not used: after a timeout the thread is released all the same. A second stop finds no
// thread and returns.
void PrincipalStream::stop() {
  shared_->stop.raise();
  shared_->stop.wait_idle(vesk::kit::listener_wait());
  release_thread();
}

void PrincipalStream::release_thread() {
  // The thread is taken out under the lock and dealt with outside it, so of two callers only one
  // gets it and neither holds the lock during a join. When a listener call itself stops the
  // stream, finished is still false, so the thread is detached and never tries to join itself.
  std::optional<std::thread> thread;
  {
    std::lock_guard lock{thread_mutex_};
    thread.swap(thread_);
  }
  if (!thread) return;
  if (shared_->finished.load(std::memory_order_acquire)) {
    thread->join();
  } else {
    thread->detach();  // it ends at its next look at the flag; the state it uses is its own
  }
}

namespace principal_chat {
namespace {

constexpr std::string_view kDataPrefix = "data:";
// The bound on one line, as the chat stream's: a longer one ends the body.
constexpr std::size_t kMaxLine = streams::LineReader::kMaxLineBytes;
constexpr std::size_t kGrowInPlace = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kNapStep{20};
constexpr std::chrono::milliseconds kCloseWait{500};

// The result is a view into the given text, which must outlive it. Text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// A listener call, unless the stream was stopped. A listener that fails does not end the stream.
template <class Call>
void tell(const StreamStop& stop, Call&& call) {
  stop.pass([&] {
    try {
      call();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  });
}

// A failure to get a token becomes an empty result, so the loops treat it as one more reason to
// pause and retry instead of ending the stream.
std::optional<std::string> token_of(vesk::kit::TokenSource& source) {
  try {
    return source.token();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

// Reads one answer: the status, then the body line by line; a line that cannot be read ends the body.
class MessageReader final : public streams::StreamReader {
 public:
  MessageReader(const StreamStop& stop, const std::function<void(std::int32_t)>& on_status,
                const std::function<void(ChatMessage)>& on_message,
                const std::function<void(const WaitForMore&)>& on_pause)
      : stop_(stop), on_status_(on_status), on_message_(on_message), on_pause_(on_pause) {}

  // The status is reported before it is judged, so the listener hears of a 401 as well as a 200,
  // but only 200 to 299 lets the body be read.
  bool on_head(std::uint16_t status) override {
    if (stop_.raised()) return false;
    tell(stop_, [&] { on_status_(status); });
    return status >= 200 && status <= 299;
  }

  bool on_body(std::string_view bytes) override {
    const bool go_on = read_lines(bytes);
    // An empty WaitForMore marks the end of a piece. It is skipped when reading the lines ended
    // the body.
    if (go_on) on_pause(nullptr);
    return go_on;
  }

  void on_pause(const WaitForMore& more) override {
    if (on_pause_) tell(stop_, [&] { on_pause_(more); });
  }

  // Lines may be split anywhere between pieces. With "ab" and then "c\nd", the first call holds
  // "ab"; the second completes it to "abc", hands that on, and holds "d". A line that lies whole
  // within one piece is passed on as a view, without a copy.
  bool read_lines(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (line_.size() + piece.size() > kMaxLine) return false;  // over the bound: the body ends here
      if (nl == std::string_view::npos) {
        hold(piece);
        return true;
      }
      bytes.remove_prefix(nl + 1);
      bool go_on;
      if (line_.empty()) {
        go_on = on_line(piece);
      } else {
        hold(piece);
        go_on = on_line(line_);
        line_.clear();
        // clear keeps the capacity, so a buffer that grew past 1 MiB is given back here; otherwise
        // one long line would hold its memory as long as the connection lasts.
        if (line_.capacity() > kGrowInPlace) std::string().swap(line_);
      }
      if (!go_on) return false;
    }
    return true;
  }

  // A long line gets room for the whole bound at once: the pages are touched only as the line fills them, so a
  // line costs about its own size, with no copy of a half-grown buffer beside it.
  void hold(std::string_view piece) {
    // read_lines has already checked that the sum stays within kMaxLine. Below 1 MiB the buffer at
    // least doubles: with a capacity of 1000, 900 bytes held and 200 to add, 1100 are needed and
    // 2000 reserved.
    const std::size_t needed = line_.size() + piece.size();
    if (needed > line_.capacity()) {
      line_.reserve(needed > kGrowInPlace ? kMaxLine : std::max(needed, 2 * line_.capacity()));
    }
    line_.append(piece);
  }

  // The body may end without a final newline; what is still held is then read as the last line.
  void finish() {
    if (!line_.empty() && !stop_.raised()) on_line(line_);
    line_.clear();
  }

 private:
  // Each "data:" line is read as a whole message by itself, and lines with another start are
  // skipped. The result says whether to read on: text that is not valid UTF-8 ends the body, while
  // a line that merely fails to parse does not.
  bool on_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!vesk::kit::utf8::is_valid(line)) return false;
    if (line.starts_with(kDataPrefix)) {
      try {
        ChatMessage message = from_json<ChatMessage>(trim(line.substr(kDataPrefix.size())));
        tell(stop_, [&] { on_message_(std::move(message)); });
      } catch (const KestrinError&) {
        // not a chat message: a heartbeat, or a line that does not read
      }
    }
    return !stop_.raised();
  }

  const StreamStop& stop_;
  const std::function<void(std::int32_t)>& on_status_;
  const std::function<void(ChatMessage)>& on_message_;
  const std::function<void(const WaitForMore&)>& on_pause_;
  std::string line_;
};

}  // namespace

vesk::kit::BackoffPolicy list_policy() {
  vesk::kit::BackoffPolicy policy;
  policy.after_restart_ms = 300;
  policy.after_token_failure_ms = 3000;
  policy.fixed_ms = 2000;
  policy.base_ms = 500;
  policy.max_ms = 8000;
  policy.jitter = 0.0;
  return policy;
}

bool nap(const StreamStop& stop, std::int64_t ms) {
  // The steady clock keeps the pause right when the wall clock is changed. The last step is cut to
  // what is left: 50 ms is slept as 20, 20 and 10.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
  while (std::chrono::steady_clock::now() < deadline) {
    if (stop.raised()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kNapStep, deadline - std::chrono::steady_clock::now()));
  }
  return !stop.raised();
}

// An empty list and no list differ: run_chat_socket passes an empty list on to the listener, but
// ignores a frame that gives none.
std::optional<std::vector<PrincipalChat>> parse_chat_list(std::string_view text) {
  try {
    auto frame = json::from_text<PrincipalStateFrame>(text);
    if (frame.type != "state") return std::nullopt;
    return std::move(frame.sessions);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

std::unique_ptr<vesk::kit::socket::Connection> connect_with_token(const std::string& url, const std::string& token,
                                                                  const StreamStop& stop) {
  vesk::kit::socket::UpgradeHeaders headers;
  // Set up before the token goes in, so the copy in the headers is zeroed on every way out, a
  // failed connect included.
  const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
  if (!token.empty()) headers.emplace_back("x-session-token", token);
  try {
    return vesk::kit::socket::connect(url, headers, &stop.abort().interrupt());
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

std::int32_t run_chat_socket(vesk::kit::socket::Connection& socket, const StreamStop& stop,
                             PrincipalChatsListener& listener) {
  for (;;) {
    if (stop.raised()) {
      socket.shut_down(std::nullopt, kCloseWait);
      return 1000;
    }
    // The short wait bounds how long a quiet socket takes to notice the stop flag: about 50 ms.
    Received received = socket.read(kSocketReadWait);
    switch (received.kind) {
      case Received::Kind::TimedOut:
      case Received::Kind::Binary:
        break;
      case Received::Kind::Text:
        if (vesk::kit::net::is_heartbeat(received.data)) break;
        if (auto chats = parse_chat_list(received.data)) tell(stop, [&] { listener.on_chats(std::move(*chats)); });
        break;
      case Received::Kind::Closed:
        return received.close_code;
      case Received::Kind::Failed:
        return -1;
    }
  }
}

void read_chat_sse(const std::string& url, std::string& token, const StreamStop& stop,
                   const std::function<void(std::int32_t)>& on_status,
                   const std::function<void(ChatMessage)>& on_message,
                   const std::function<void(const WaitForMore&)>& on_pause) {
  vesk::kit::http::Pairs headers{{"Accept", "text/event-stream"}};
  const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
  if (!token.empty()) headers.emplace_back("x-session-token", std::move(token));  // the one copy, spent by the stream
  MessageReader reader(stop, on_status, on_message, on_pause);
  try {
    streams::stream_agent().get(url, std::move(headers), stop.abort(), reader);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  // Reached only when the transfer returned normally. If it threw, the held part of a line is
  // dropped and not read as a message.
  reader.finish();
}

// A resume point of 100 asks from 95, while 6, 5 or a negative value asks from 1. The comparison
// comes before the subtraction, which is why the smallest value cannot overflow.
vesk::kit::http::Pairs message_query(std::string_view session, std::optional<std::int64_t> since) {
  vesk::kit::http::Pairs query{{"session", std::string(session)}};
  // Any value, whatever a message carried, moves back without overflow.
  if (since) query.emplace_back("since", std::to_string(*since > kResumeMarginSecs ? *since - kResumeMarginSecs : 1));
  return query;
}

PrincipalStream::Body list_body(std::string socket_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                std::shared_ptr<PrincipalChatsListener> listener) {
  return [socket_url = std::move(socket_url), token = std::move(token),
          listener = std::move(listener)](const StreamStop& stop) {
    const vesk::kit::BackoffPolicy policy = list_policy();
    std::uint32_t failures = 0;
    while (!stop.raised()) {
      // The code handed to on_closed and to the delay: -2 when there was no token, -1 when
      // connecting failed, else what run_chat_socket returned.
      std::int32_t code = -2;
      if (auto value = token_of(*token)) {
        const vesk::kit::ffi::WipeOnReturn wipe_value(value);
        try {
          auto socket = connect_with_token(socket_url, *value, stop);
          vesk::kit::ffi::wipe(*value);  // spent on the upgrade: no copy stays live while the socket is open
          code = run_chat_socket(*socket, stop, *listener);
          // A connection that opened starts the count afresh, so failures counts the turns since
          // then: three refused connects in a row from the start pass 0, 1 and 2 to delay_for.
          failures = 0;
        } catch (const KestrinError&) {
          code = -1;
        }
      }
      // After a stop the loop leaves without on_closed, whatever ended the socket.
      if (stop.raised()) return;
      tell(stop, [&] { listener->on_closed(code); });
      if (!nap(stop, vesk::kit::delay_for(policy, code, failures, [] { return 0.0; }))) return;
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    }
  };
}

PrincipalStream::Body message_body(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                   std::string session, ResumePoint resume,
                                   std::shared_ptr<PrincipalMessagesListener> listener) {
  return [base_url = std::move(base_url), token = std::move(token), session = std::move(session),
          resume = std::move(resume), listener = std::move(listener)](const StreamStop& stop) {
    const std::function<void(std::int32_t)> on_status = [&](std::int32_t status) { listener->on_status(status); };
    const std::function<void(ChatMessage)> on_message = [&](ChatMessage m) { listener->on_message(std::move(m)); };
    // The reader hands a way to wait for more only on a live connection: everything it had has been handed over.
    const std::function<void(const WaitForMore&)> on_pause = [&](const WaitForMore& more) {
      if (more) listener->on_caught_up();
      listener->on_pause(more);
    };
    const WaitForMore ended = [](std::chrono::milliseconds) { return false; };
    while (!stop.raised()) {
      if (auto value = token_of(*token)) {
        const vesk::kit::ffi::WipeOnReturn wipe_value(value);
        std::optional<std::int64_t> since;
        // Asked anew for each connection, so a reconnect goes on from the newest message seen. If
        // the callback is empty, throws or is barred by a stop, since stays empty and the query
        // carries no "since".
        tell(stop, [&] { since = resume ? resume() : std::nullopt; });
        const std::string url =
            vesk::kit::http::build_url(base_url, std::string(kStreamPath), message_query(session, since));
        try {
          read_chat_sse(url, *value, stop, on_status, on_message, on_pause);
        } catch (const KestrinError&) {
          // no answer: try again after the pause
        }
        // Reached after a failed connection as well as a finished one. It goes straight to the
        // listener, past the on_pause wrapper, because ended is not an empty function and the
        // wrapper would wrongly announce on_caught_up.
        tell(stop, [&] { listener->on_pause(ended); });
      }
      if (!nap(stop, kMessageRetry.count())) return;
    }
  };
}

json::Value attachment_json(const PrincipalAttachment& attachment) {
  json::Value value = json::Value::object();
  value.set("mime", attachment.mime);
  value.set("name", attachment.name);
  value.set("size", attachment.size);
  value.set("url", attachment.url);
  return value;
}

}  // namespace principal_chat
}  // namespace kestrin
