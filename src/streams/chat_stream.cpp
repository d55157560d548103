/*
 * Runs a chat stream as a loop on a detached thread: connect, split the body into lines, parse
 * each, raise the cursor, call the listener, then wait and connect again. The handle and the
 * thread share one ChatInner, which lives until both have let go of it. The cursor in it carries
 * over from one connection to the next, while the line buffer does not. Stopping works from the
 * handle's side through that shared state, and the thread notices it between lines, between
 * connections and during the wait.
 */
#include "src/streams/chat_stream.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/ffi/fault.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"
#include "src/json_text.h"
#include "src/streams/line_reader.h"

namespace kestrin {
namespace streams {
namespace {

constexpr std::string_view kDataPrefix = "data:";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // A character that is not space exists here, so the last one is found too. For " {} " the bounds
  // are 1 and 2, which gives length 2.
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// What the thread holds for its requests.
struct ChatRun {
  std::shared_ptr<ChatInner> inner;
  vesk::kit::ffi::Ref<KestrinApi> api;
  std::string session;
  std::optional<std::int64_t> generation;
  std::shared_ptr<ChatListener> listener;
};

// Reads one connection's answer: its status to the listener, then its body line by line.
class ChatReader final : public StreamReader {
 public:
  explicit ChatReader(ChatRun& run) : run_(run) {}

  bool on_head(std::uint16_t status) override {
    // The listener hears every status, 503 as well as 200, but only 200 to 299 answers true.
    if (!heard([&] { run_.listener->on_status(status); })) return false;
    return status >= 200 && status <= 299;
  }

  bool on_body(std::string_view bytes) override {
    return lines_.feed(bytes, [this](std::string_view line) { return on_line(line); });
  }

  void finish() {
    lines_.finish([this](std::string_view line) { return on_line(line); });
  }

 private:
  bool on_line(std::string_view line) {
    // Checked for each line, since one piece of the body may complete many.
    if (run_.inner->stopped) return false;
    auto message = chat_line_message(line);
    if (!message) return true;
    // Raised before the call, so a listener that asks for since() already gets a cursor covering
    // this message.
    run_.inner->raise(message->created_at);
    return heard([&] { run_.listener->on_message(std::move(*message)); });
  }

  // One listener call through the gate; false once the stream was stopped (nothing was called). A listener that
  // fails does not end the stream.
  template <class Call>
  bool heard(Call&& call) {
    return run_.inner->gate.pass_dropping_failures(std::forward<Call>(call));
  }

  ChatRun& run_;
  // Lives for one connection, so a partial line from a broken transfer is never joined to the next
  // connection's first bytes.
  LineReader lines_;
};

// One connect: nothing reaches the listener when the token source fails or no head arrives.
void connect_once(ChatRun& run) {
  vesk::kit::http::Pairs headers{{"Accept", "text/event-stream"}};
  const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
  try {
    // Asked for on each connect, so a retry uses the headers given then and not those of the first
    // attempt.
    for (auto& header : run.api->token_headers()) headers.push_back(std::move(header));
  } catch (const abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception, and a catch that swallows
    // it aborts the process.
    throw;
  } catch (...) {
    return;
  }
  const auto query =
      chat_query(run.session, run.generation, run.inner->since.load(), run.inner->since_margin_secs);
  const std::string url = vesk::kit::http::build_url(run.api->base_url(), "/api/session-chat-stream", query);
  ChatReader reader(run);
  try {
    stream_agent().get(url, std::move(headers), run.inner->abort, reader);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A failed transfer skips finish, so a line cut off midway is not taken for a whole one.
    return;
  }
  if (!run.inner->stopped) reader.finish();
}

void run_chat(ChatRun run) {
  pthread_setname_np(pthread_self(), kChatThreadName);
  while (!run.inner->stopped) {
    // Refusal, failure and normal end all return alike, and each is followed by the same wait.
    connect_once(run);
    if (!run.inner->wait(kChatRetry)) break;
  }
}

}  // namespace

void ChatInner::raise(std::int64_t value) {
  std::int64_t current = since.load();
  // The handle and the thread may both raise. A failed exchange reloads `current`: raising 100 to
  // 120 while another thread stores 130 ends the loop and keeps 130.
  while (value > current && !since.compare_exchange_weak(current, value)) {
  }
}

void ChatInner::stop() {
  // Set before the abort and the wake, so the thread they release finds it and does not connect
  // again.
  stopped = true;
  gate.shut();
  abort.abort();
  // `stopped` is set without the lock. Taking it here keeps the notify from falling between a
  // waiter's check of the flag and its sleep, which would cost the full wait.
  std::lock_guard lock{mutex};
  wake.notify_all();
}

bool ChatInner::wait(std::chrono::milliseconds how_long) {
  std::unique_lock lock{mutex};
  if (stopped) return false;
  wake.wait_for(lock, how_long, [this] { return stopped.load(); });
  return !stopped;
}

vesk::kit::http::Pairs chat_query(std::string_view session, std::optional<std::int64_t> generation,
                                  std::int64_t cursor, std::int64_t margin) {
  vesk::kit::http::Pairs query{{"session", std::string(session)}};
  if (generation) query.emplace_back("generation", std::to_string(*generation));
  // cursor >= 1 and margin >= 0: the difference cannot overflow.
  if (cursor >= 1) query.emplace_back("since", std::to_string(std::max<std::int64_t>(cursor - margin, 1)));
  return query;
}

std::optional<ChatMessage> chat_line_message(std::string_view line) {
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  try {
    // Each line is parsed alone, and trimming makes "data:{...}" and "data: {...}" read the same.
    return from_json<ChatMessage>(trim(line.substr(kDataPrefix.size())));
  } catch (const KestrinError&) {
    return std::nullopt;
  }
}

}  // namespace streams

vesk::kit::ffi::Ref<ChatStream> ChatStream::start(vesk::kit::ffi::Ref<KestrinApi> api, std::string session,
                                                  std::optional<std::int64_t> generation,
                                                  std::optional<std::int64_t> since,
                                                  std::shared_ptr<ChatListener> listener,
                                                  std::int64_t since_margin_secs) {
  // A missing or negative start becomes 0, meaning no cursor, and a negative margin becomes 0;
  // chat_query's subtraction relies on this.
  auto inner = std::make_shared<streams::ChatInner>(since && *since >= 0 ? *since : 0,
                                                    std::max<std::int64_t>(since_margin_secs, 0));
  // `inner` is copied here, not moved, because the handle made below needs it too.
  streams::ChatRun run{inner, std::move(api), std::move(session), generation, std::move(listener)};
  try {
    vesk::kit::start_thread(streams::run_chat, std::move(run)).detach();
  } catch (const std::system_error& e) {
    throw vesk::kit::ffi::Fault(std::string("spawn chat thread: ") + e.what());
  }
  return vesk::kit::ffi::make_ref<ChatStream>(std::move(inner));
}

void ChatStream::stop() {
  inner_->stop();
  // Waits only after the gate is shut; the other way round, a new call could begin once the wait
  // was over.
  inner_->gate.wait_idle(vesk::kit::listener_wait());
}

std::optional<std::int64_t> ChatStream::since() const {
  const std::int64_t cursor = inner_->since.load();
  return cursor > 0 ? std::optional(cursor) : std::nullopt;
}

}  // namespace kestrin
