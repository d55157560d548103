// The developer machine read from other threads while a sync runs (a run under ThreadSanitizer checks the record's
// lock): `cached` and `waiting` alongside a sync that makes the key, registers it and saves machine.json.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/principal/dev_machine.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin::DevMachine;
using kestrin::DevMachineState;
using kestrin_test::ScriptedAnswer;

// Unlike the tests with a clock handed in, these go through create and sync, so that the calls the
// threads make are the ones the program itself uses.
class DevMachineThreadsTest : public kestrin_test::ApiPeerSuite {
 protected:
  testing_support::TempFolder dir_;
};

TEST_F(DevMachineThreadsTest, CachedAndWaitingAlongsideASync) {
  peer_->script("POST", "/api/principal/ssh/key",
                {ScriptedAnswer(200, R"({"session_id":"ab","status":"pending","approve_from":"owner"})", {}, 150)});
  peer_->script("GET", "/api/principal/ssh/keys", 200,
                R"({"keys":[{"session_id":"cd","device_name":"phone","status":"pending","device_signed_in":true}]})");
  auto machine = DevMachine::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(),
                                    dir_.path().string(), "laptop");
  std::atomic<bool> synced{false};
  std::thread sync([&] {
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->sync("r").value));
    synced = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // A reader stops when the sync is done or after 200 rounds, so it ends even if the sync
      // takes long.
      for (int i = 0; i < 200 && !synced; ++i) {
        const auto state = machine->cached().value;
        // A reader may come before or after the record changes, but must find one of the two whole
        // states.
        EXPECT_TRUE(std::holds_alternative<DevMachineState::Unknown>(state) ||
                    std::holds_alternative<DevMachineState::Pending>(state));
        // waiting is called at rounds 0, 20 and so on up to 180, at most ten times for each
        // reader.
        if (i % 20 == 0) {
          // The listed device is cd and this one becomes ab, so the count is 1 whether or not the
          // sync has stored its own session_id yet.
          EXPECT_EQ(machine->waiting().size(), 1u);
        }
      }
    });
  }
  sync.join();
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->cached().value));
}

}  // namespace
