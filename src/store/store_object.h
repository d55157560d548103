// KestrinStore: the object a shell holds to drive the session list, live or from fixtures, and its snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/net/authed_http.h"
#include "src/store/fixture.h"
#include "src/store/runtime.h"
#include "src/store/store_object.api.h"

namespace kestrin {

class KestrinStore final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<KestrinStore> create(std::string base_url, std::string files_dir,
                                                  std::shared_ptr<vesk::kit::TokenSource> token);
  static vesk::kit::ffi::Ref<KestrinStore> fixture(std::string dir);

  void dispatch(Action action);
  KestrinSnapshot snapshot();
  void start();
  void stop();
  uint64_t subscribe(std::shared_ptr<KestrinListener> listener);
  // Once it returns, no call of the listener begins; one in progress on another thread is waited for a short bound
  // only (kit/process/listener_gate.h) and may end after. The listener is let go with no lock of the store held.
  void unsubscribe(uint64_t id);
  uint64_t fixture_effect_count();

  const std::shared_ptr<runtime::Engine>& engine() const { return engine_; }

  KestrinStore(std::shared_ptr<runtime::Engine> engine, std::optional<int64_t> fixed_ms,
               std::shared_ptr<fixture::FixtureExecutor> fixture);

 private:
  const std::shared_ptr<runtime::Engine> engine_;
  const std::optional<int64_t> fixed_ms_;  // the fixture's clock; none for a live store
  const std::shared_ptr<fixture::FixtureExecutor> fixture_;

  class Hearing;
  std::mutex hearings_lock_;
  std::map<uint64_t, std::shared_ptr<Hearing>> hearings_;  // the subscribed listeners by id
};

// The flat record of one model version.
KestrinSnapshot make_snapshot(uint64_t version, const store::Model& model);

bool shows_chat(std::string session, std::vector<std::string> terminal_mode);
std::string close_down_prompt();
std::string kestrin_core_version();

}  // namespace kestrin
