// The device agent tests' shell: the UI, the frame sink and the platform record into one event list, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/support/waits.h"

namespace vesk::kit::device_agent::testing {

// One mutex guards the list, so events from different threads land in a single order that a test
// can check across the UI, the sink and the platform.
class Recorder {
 public:
  void add(std::string event) {
    {
      // The inner scope drops the lock before the notify, so a woken waiter can take the mutex at
      // once.
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Copying out and clearing happen under one lock: an event added meanwhile lands in this batch
    // or the next, never in both.
    return std::exchange(events_, {});
  }
  // Waits up to `limit` for an event that starts with `prefix`; the event, or empty.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds limit = kestrin_test::kPatience) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The scan starts at the oldest event, so one recorded before the wait is found at once.
    // Nothing is removed: a second wait for the same prefix returns the same event until take()
    // empties the list. On a timeout `found` stays empty.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e.starts_with(prefix)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class RecordingUi final : public DeviceAgentUi {
 public:
  explicit RecordingUi(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void show_prompt(std::string request_id, DevicePrompt prompt) override {
    std::string labels;
    // Labels "A" and "B" are recorded as [A|B], and a prompt without choices as [].
    for (const auto& l : prompt.choice_labels) labels += (labels.empty() ? "" : "|") + l;
    r_->add("show_prompt " + request_id + " " + prompt.action + " / " + prompt.resource + " [" + labels + "]");
  }
  void dismiss_prompt(std::string request_id) override { r_->add("dismiss_prompt " + request_id); }
  void kill_switch(bool visible) override { r_->add(std::string("kill_switch ") + (visible ? "true" : "false")); }
  void connection(bool online) override { r_->add(std::string("connection ") + (online ? "true" : "false")); }
  void refusing_calls(bool busy) override { r_->add(std::string("refusing_calls ") + (busy ? "true" : "false")); }

 private:
  std::shared_ptr<Recorder> r_;
};

class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  bool send(std::string frame_json) override {
    // A refused frame leaves no event, so the list holds just the frames the sink accepted.
    if (!accept) return false;
    r_->add("send " + frame_json);
    return true;
  }
  std::atomic<bool> accept{true};

 private:
  std::shared_ptr<Recorder> r_;
};

class FakePlatform final : public DevicePlatform {
 public:
  explicit FakePlatform(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  std::string clipboard_read() override {
    // Recorded before the block below, so a test can wait for this event and know that the read is
    // under way.
    r_->add("clipboard_read");
    if (block_clipboard) {
      std::unique_lock lock(mutex_);
      // The time limit lets a read end even if no test releases it. `released_` is not reset, so
      // later reads pass straight through.
      release_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    return clipboard;
  }
  void clipboard_write(std::string text) override { r_->add("clipboard_write " + text); }
  void open_link(std::string url) override {
    r_->add("open_link " + url);
    // The event is already in the list, so a failed attempt to open a link still shows.
    if (fail_links) throw KitError{KitError::InvalidInput{"no browser"}};
  }
  std::vector<DevicePermission> permission_health() override {
    std::lock_guard lock(mutex_);
    return health;
  }
  void set_health(std::vector<DevicePermission> list) {
    std::lock_guard lock(mutex_);
    health = std::move(list);
  }
  void release_clipboard() {
    {
      // Set under the mutex the waiter checks it with; otherwise the wake-up could fall between
      // its check and its sleep.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

  // Read without the mutex, so it must be set before a read can run on another thread.
  std::string clipboard = "clip";
  std::atomic<bool> block_clipboard{false};
  std::atomic<bool> fail_links{false};

 private:
  std::shared_ptr<Recorder> r_;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::vector<DevicePermission> health{{"files.documents", DevicePermissionState::Allowed}};
};

}  // namespace vesk::kit::device_agent::testing
