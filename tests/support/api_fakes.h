// What a test of KestrinApi hands it: a token source it can watch and fail, and a fake clock whose pauses are
// recorded and move the clock forward at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/authed_http.h"
#include "src/api/kestrin_api.h"

namespace kestrin_test {

class FakeTokens final : public vesk::kit::TokenSource {
 public:
  explicit FakeTokens(std::string value = "tok-1") : value_(std::move(value)) {}
  std::string token() override {
    ++asked;
    if (fails) throw vesk::kit::KitError{vesk::kit::KitError::Signer{"signer refused"}};
    return value_;
  }
  std::atomic<int> asked{0};
  std::atomic<bool> fails{false};

 private:
  std::string value_;
};

class FakeClock {
 public:
  kestrin::Pacing pacing() {
    return kestrin::Pacing{
        [this](std::chrono::milliseconds how_long) {
          std::lock_guard lock{mutex_};
          pauses_.push_back(how_long.count());
          now_ += how_long;
        },
        [this] {
          std::lock_guard lock{mutex_};
          return now_;
        },
    };
  }
  std::vector<std::int64_t> pauses() {
    std::lock_guard lock{mutex_};
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
  std::chrono::milliseconds now_{0};
};

// The error a call throws; KestrinError::Other "no error" when it throws none.
template <class Call>
kestrin::KestrinError kestrin_error_of(Call&& call) {
  try {
    call();
  } catch (const kestrin::KestrinError& e) {
    return e;
  }
  return kestrin::KestrinError{kestrin::KestrinError::Other{"no error"}};
}

}  // namespace kestrin_test
