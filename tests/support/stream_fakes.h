// Listeners of the live streams as a shell implements them: each call is written to one log, in order, with the
// time it came, and a test waits on the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/crypto/base64.h"
#include "src/streams/streams.api.h"
#include "tests/support/waits.h"

namespace kestrin_test {

struct StreamCall {
  std::string what;  // "screen:hello", "connected:1", "alive", "frame:state", ...
  std::chrono::steady_clock::time_point at;
};

// The mutex guards the list, so listeners can log from a stream's thread while the test reads or
// waits on its own.
class CallLog {
 public:
  void add(std::string what) {
    std::lock_guard lock{mutex_};
    // The time is taken under the lock, so the times in the list never run backwards.
    calls_.push_back({std::move(what), std::chrono::steady_clock::now()});
    changed_.notify_all();
  }
  // Gives a copy, which the test can walk through while further calls are logged.
  std::vector<StreamCall> calls() {
    std::lock_guard lock{mutex_};
    return calls_;
  }
  std::vector<std::string> whats() {
    std::vector<std::string> out;
    // calls() returned a copy, so moving the texts out of it leaves the log whole.
    for (auto& c : calls()) out.push_back(std::move(c.what));
    return out;
  }
  // Compares the whole text: "screen:ab" does not count towards "screen:a".
  std::size_t count(const std::string& what) {
    std::lock_guard lock{mutex_};
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const StreamCall& c) { return c.what == what; }));
  }
  // Waits until `what` was logged `times` times; false after `limit`.
  bool wait_for(const std::string& what, std::size_t times = 1,
                std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock{mutex_};
    // Counts over the whole log, so calls made before the wait count too: with two "alive" logged,
    // wait_for("alive", 2) returns at once, and waiting for a new one takes count("alive") + 1. It
    // counts here rather than through count(), which would lock the mutex this thread already
    // holds.
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                    [&](const StreamCall& c) { return c.what == what; })) >= times;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamCall> calls_;
};

// The log is shared, so it outlives the listener for the test to read, and several listeners given
// the same log write into one order.
class LoggingStateListener final : public kestrin::StateListener {
 public:
  explicit LoggingStateListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_frame(kestrin::StateFrame frame) override { log_->add("frame:" + frame.kind); }
  void on_alive() override { log_->add("alive"); }

 private:
  std::shared_ptr<CallLog> log_;
};

class LoggingChatListener final : public kestrin::ChatListener {
 public:
  explicit LoggingChatListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_message(kestrin::ChatMessage message) override {
    // Logged before the throw below, so a test can see that the message with id "fails" arrived
    // even though its listener threw.
    log_->add("message:" + message.id);
    if (message.id == "fails") throw std::runtime_error("listener broke");
  }
  void on_status(uint16_t status) override { log_->add("status:" + std::to_string(status)); }

 private:
  std::shared_ptr<CallLog> log_;
};

class LoggingTerminalListener final : public kestrin::TerminalListener {
 public:
  explicit LoggingTerminalListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_screen(std::string screen) override { log_->add("screen:" + screen); }
  void on_connected(bool connected) override { log_->add(connected ? "connected:1" : "connected:0"); }
  void on_sealed_message(std::string kind, std::string json) override { log_->add("sealed:" + kind + ":" + json); }

 private:
  std::shared_ptr<CallLog> log_;
};

class LoggingPtyListener final : public kestrin::PtyListener {
 public:
  explicit LoggingPtyListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // The bytes go into the text unchanged, zero bytes included: "hi" logs "reset:hi" with reset
  // set, else "bytes:hi".
  void on_bytes(std::vector<uint8_t> data, bool reset) override {
    log_->add(std::string(reset ? "reset:" : "bytes:") + std::string(data.begin(), data.end()));
  }
  void on_refused(std::string reason) override { log_->add("refused:" + reason); }

 private:
  std::shared_ptr<CallLog> log_;
};

class LoggingVtListener final : public kestrin::VtListener {
 public:
  explicit LoggingVtListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_changed() override { log_->add("changed"); }
  void on_refused(std::string reason) override { log_->add("refused:" + reason); }

 private:
  std::shared_ptr<CallLog> log_;
};

inline std::string b64(std::string_view text) { return vesk::kit::base64::encode(text); }

// Waits until `ready()` holds, checking every 20 ms; false after `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it runs at least once even with a limit of zero,
  // and one that came true during the last sleep still counts. It runs on the caller's thread with
  // no lock held, so it may call the log's methods.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kestrin_test
