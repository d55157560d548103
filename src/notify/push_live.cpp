// PushLive's thread: connect, report the status, hand each `data:` line that reads as a wake to the listener, and
// after every end pause PUSH_LIVE_RECONNECT_MS and connect again, until stopped. `stop` aborts the transfer in
// flight, so a quiet stream or a box that never answers does not keep the thread, the client and the listener.
#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "kit/ffi/fault.h"
#include "kit/net/http.h"
#include "kit/process/thread_end.h"
#include "kit/text/utf8.h"
#include "kit/process/threads.h"
#include "src/notify/push.h"
#include "src/streams/line_reader.h"

namespace kestrin {
namespace push {
namespace {

constexpr std::string_view kDataPrefix = "data:";

// What the thread holds, so that the client and the listener live as long as it does.
struct LiveRun {
  std::shared_ptr<LiveInner> inner;
  vesk::kit::ffi::Ref<KestrinApi> api;
  std::shared_ptr<PushLiveListener> listener;
};

bool stopped(const LiveRun& run) { return run.inner->stopped.load(std::memory_order_acquire); }

// Reads one connection's answer: its status to the listener, then its body line by line.
class LiveReader final : public streams::StreamReader {
 public:
  explicit LiveReader(LiveRun& run) : run_(run) {}

  bool on_head(std::uint16_t status) override {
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
  // False stops reading: stopped, or a line that is not UTF-8.
  bool on_line(std::string_view line) {
    if (stopped(run_)) return false;
    if (!vesk::kit::utf8::is_valid(line)) return false;
    if (!line.starts_with(kDataPrefix)) return true;
    auto wake = parse_push_wake(line.substr(kDataPrefix.size()));
    if (!wake) return true;
    return heard([&] { run_.listener->on_wake(std::move(*wake)); });
  }

  // One listener call through the gate; false once the stream was stopped (nothing was called). A listener that
  // fails does not end the stream.
  template <class Call>
  bool heard(Call&& call) {
    return run_.inner->gate.pass_dropping_failures(std::forward<Call>(call));
  }

  LiveRun& run_;
  streams::LineReader lines_;
};

// One connection attempt; its failures are dropped, as every end leads to the same pause.
void live_once(LiveRun& run) {
  vesk::kit::http::Pairs headers{{"Accept", "text/event-stream"}};
  const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
  try {
    for (auto& header : run.api->token_headers()) headers.push_back(std::move(header));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return;
  }
  const std::string url =
      vesk::kit::http::build_url(run.api->base_url(), "/api/native-push/live", {{"app", std::string(kApp)}});
  LiveReader reader(run);
  try {
    streams::stream_agent().get(url, std::move(headers), run.inner->abort, reader);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return;
  }
  if (!stopped(run)) reader.finish();
}

void run_live(LiveRun run) {
  pthread_setname_np(pthread_self(), std::string(kPushThreadName).substr(0, 15).c_str());
  while (!stopped(run)) {
    live_once(run);
    if (stopped(run)) break;
    run.inner->nap(PUSH_LIVE_RECONNECT_MS);
  }
}

}  // namespace

void LiveInner::stop() {
  stopped.store(true, std::memory_order_release);
  gate.shut();
  abort.abort();
  std::lock_guard guard{lock};
  cv.notify_all();
}

void LiveInner::nap(std::chrono::milliseconds how_long) {
  std::unique_lock guard{lock};
  cv.wait_for(guard, how_long, [this] { return stopped.load(std::memory_order_acquire); });
}

}  // namespace push

void PushLive::stop() {
  inner_->stop();
  inner_->gate.wait_idle(vesk::kit::listener_wait());
}

vesk::kit::ffi::Ref<PushLive> PushLive::start(vesk::kit::ffi::Ref<KestrinApi> api,
                                              std::shared_ptr<PushLiveListener> listener) {
  auto inner = std::make_shared<push::LiveInner>();
  push::LiveRun run{inner, std::move(api), std::move(listener)};
  try {
    vesk::kit::start_thread(push::run_live, std::move(run)).detach();
  } catch (const std::system_error& e) {
    throw vesk::kit::ffi::Fault(std::string("spawn push live thread: ") + e.what());
  }
  return vesk::kit::ffi::make_ref<PushLive>(std::move(inner));
}

}  // namespace kestrin
