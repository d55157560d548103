// A name resolver that stalls, put where the library's one lookup asks the system resolver: names ending ".hang"
// never answer, names ending ".late" answer 127.0.0.1 after a delay, every other name is unknown. No query leaves
// the process. Ending it answers every stalled lookup at once and waits for their threads.
#pragma once

#include <netinet/in.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/net/name_lookup.h"

namespace kestrin_test {

class StalledResolver {
 public:
  explicit StalledResolver(std::chrono::milliseconds late = std::chrono::seconds(40)) {
    vesk::kit::name_lookup::set_resolver_for_tests([state = state_, late](const std::string& host, const std::string& port) {
      {
        std::lock_guard lock(state->mu);
        ++state->asked;
      }
      const bool hangs = host.ends_with(".hang");
      if (!hangs && !host.ends_with(".late")) return vesk::kit::name_lookup::Answer{EAI_NONAME, {}};
      std::unique_lock lock(state->mu);
      // Bounded: a resolver left behind by a failed test still answers in the end.
      state->released.wait_for(lock, hangs ? std::chrono::minutes(3) : late, [&] { return state->ended; });
      if (hangs) return vesk::kit::name_lookup::Answer{EAI_AGAIN, {}};
      return vesk::kit::name_lookup::Answer{0, {loopback(port)}};
    });
  }

  ~StalledResolver() {
    {
      std::lock_guard lock(state_->mu);
      state_->ended = true;
    }
    state_->released.notify_all();
    vesk::kit::name_lookup::set_resolver_for_tests(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vesk::kit::name_lookup::threads_running_for_tests() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  StalledResolver(const StalledResolver&) = delete;
  StalledResolver& operator=(const StalledResolver&) = delete;

  // How many lookups asked it.
  int asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }

 private:
  static vesk::kit::name_lookup::Address loopback(const std::string& port) {
    vesk::kit::name_lookup::Address address;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return address;
  }

  struct State {
    std::mutex mu;
    std::condition_variable released;
    bool ended = false;
    int asked = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrin_test
