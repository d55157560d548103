/*
 * Gives the tests small functions that cross the foreign-function boundary both ways: a counted
 * object, errors thrown on request, callbacks called at once or kept, and a codec that reads but
 * does not write. The live count and the kept callback are shared by the whole process and outlast
 * each call.
 */
#include "tests/ffi/probe.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "kit/net/trusted_roots.h"
#include "kit/process/listener_gate.h"

namespace vesk::kit::probe {

std::atomic<int> ProbeCounter::live{0};

// Only this function counts up, while the destructor counts down for every object, so counters
// must be made here for `live` to balance.
ffi::Ref<ProbeCounter> ProbeCounter::create(int64_t start) {
  ++live;
  return ffi::make_ref<ProbeCounter>(start);
}

ProbeCounter::~ProbeCounter() { --live; }

int64_t ProbeCounter::add(int64_t amount) { return value_ += amount; }

// Reads the other value, then adds it in a second atomic step; a counter of 4 merged with itself
// becomes 8.
int64_t ProbeCounter::merge(ffi::Ref<ProbeCounter> other) { return value_ += other->value_.load(); }

void fail(uint8_t how) {
  switch (how) {
    case 1: throw KitError{KitError::Api{409, "x"}};
    case 2: throw std::runtime_error("boom");
    // An int is no std::exception, so a handler finds no what() to report.
    case 3: throw 42;
    default: return;
  }
}

ProbeUnwritable unwritable() { return {7}; }

void trust_authority(std::string pem) { trusted_roots::add_for_tests(std::move(pem)); }

void set_listener_wait(int32_t ms) {
  // Zero is passed on as a real bound of 0 ms; only a negative value becomes nullopt.
  set_listener_wait_for_tests(ms < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms)));
}

std::string call_plain(std::shared_ptr<ProbeCallback> callback, std::string input) {
  return callback->plain(std::move(input));
}

std::string call_fallible(std::shared_ptr<ProbeCallback> callback) { return callback->fallible(); }

namespace {
std::mutex kept_mutex;
std::shared_ptr<ProbeCallback> kept;

class LibraryCallback final : public ProbeCallback {
 public:
  std::string plain(std::string input) override { return "library:" + input; }
  std::string fallible() override { throw KitError{KitError::Signer{"refused"}}; }
};
}  // namespace

void keep_callback(std::shared_ptr<ProbeCallback> callback) {
  std::lock_guard lock(kept_mutex);
  kept = std::move(callback);
}

void drop_kept() {
  std::lock_guard lock(kept_mutex);
  kept.reset();
}

std::shared_ptr<ProbeCallback> make_callback() { return std::make_shared<LibraryCallback>(); }

}  // namespace vesk::kit::probe

namespace vesk::kit::ffi {

// Throws for any value, so unwritable() itself succeeds and the failure comes when its result is
// encoded.
void Codec<probe::ProbeUnwritable>::write(Writer&, const probe::ProbeUnwritable&) {
  throw Fault("cannot write ProbeUnwritable");
}

probe::ProbeUnwritable Codec<probe::ProbeUnwritable>::read(Reader& r) { return {r.get_u8()}; }

}  // namespace vesk::kit::ffi

namespace kestrin::probe {

void fail(uint8_t how) {
  if (how == 1) throw KestrinError{KestrinError::Api{409, "x"}};
  if (how == 2) throw KestrinError{KestrinError::NothingHeard{}};
}

std::string call(std::shared_ptr<ProbeCoreCallback> callback) { return callback->fallible(); }

}  // namespace kestrin::probe
