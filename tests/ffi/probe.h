// Implementations behind the test-only exports.
#pragma once

#include <atomic>

#include "kit/kit_error.h"
#include "src/app/chat_outbox.api.h"
#include "src/app/host.api.h"
#include "src/app/shortcuts.api.h"
#include "src/app/jobs.api.h"
#include "src/e2e.api.h"
#include "src/error.h"
#include "src/ui_thread.api.h"
#include "src/store/actions.h"
#include "tests/ffi/core_probe.api.h"
#include "tests/ffi/kit_probe.api.h"

namespace vesk::kit::probe {

template <class T>
T echo(T value) {
  return value;
}
inline ProbeRecord echo(ProbeRecord value, bool) { return value; }

class ProbeCounter : public ffi::Object {
 public:
  static ffi::Ref<ProbeCounter> create(int64_t start);
  explicit ProbeCounter(int64_t start) : value_(start) {}
  ~ProbeCounter() override;
  int64_t add(int64_t amount);
  int64_t merge(ffi::Ref<ProbeCounter> other);
  static std::atomic<int> live;

 private:
  std::atomic<int64_t> value_;
};

// how: 0 succeeds, 1 the declared error Api 409 "x", 2 a fault with a text, 3 a fault without one.
void fail(uint8_t how);
ProbeUnwritable unwritable();
// Every TLS client of the process trusts this authority (PEM) too, from now on.
void trust_authority(std::string pem);
// The bound of every stop's wait for a listener's call from now on; negative: 200 ms again.
void set_listener_wait(int32_t ms);
std::string call_plain(std::shared_ptr<ProbeCallback> callback, std::string input);
std::string call_fallible(std::shared_ptr<ProbeCallback> callback);
void keep_callback(std::shared_ptr<ProbeCallback> callback);
void drop_kept();
std::shared_ptr<ProbeCallback> make_callback();

}  // namespace vesk::kit::probe

namespace kestrin::probe {

template <class T>
T echo(T value) {
  return value;
}

// how: 1 Api 409 "x", 2 NothingHeard; anything else succeeds.
void fail(uint8_t how);
std::string call(std::shared_ptr<ProbeCoreCallback> callback);
inline Action echo_action(Action action) { return action; }

}  // namespace kestrin::probe
