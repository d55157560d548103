/*
 * Opens developer terminals against SSH peers that the whole process shares. Both open functions
 * build an endpoint for the pane first and then hand endpoint, pane and listener to
 * DevTerminal::open. The second also replaces the process's terminal configuration before it
 * opens.
 */
#include "tests/ffi/dev_terminal_probe.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "tests/support/dev_terminal_support.h"

namespace kestrin::probe {

namespace {

// The peers, started once per process in a folder under TMPDIR and kept for good, and a fresh certified device key
// in a folder of the pane's own.
dev_terminal::Endpoint test_endpoint(const void* pane) {
  static std::mutex* const lock = new std::mutex;
  static kestrin_test::SshPeers* peers = nullptr;
  static testing_support::TempFolder* keys = nullptr;
  // Held until return, so the lock covers the certifying below as well as the one-time start of
  // the peers.
  const std::lock_guard hold(*lock);
  if (peers == nullptr) {
    peers = new kestrin_test::SshPeers();
    keys = new testing_support::TempFolder();
  }
  // Named by the pane's address, so a second open on the same pane lands in the same folder;
  // create_directories accepts one that exists.
  const std::filesystem::path dir = keys->path() / std::to_string(reinterpret_cast<std::uintptr_t>(pane));
  std::filesystem::create_directories(dir);
  return kestrin_test::certified_endpoint(*peers, dir);
}

}  // namespace

vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open(vesk::kit::ffi::Ref<VtPane> pane,
                                                   std::shared_ptr<DevTerminalListener> listener) {
  // Must come before the move of `pane` below, which would leave nothing to take the address from.
  dev_terminal::Endpoint endpoint = test_endpoint(pane.get());
  return DevTerminal::open(std::move(endpoint), std::move(pane), std::move(listener));
}

vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open_on(vesk::kit::ffi::Ref<VtPane> pane,
                                                      std::shared_ptr<DevTerminalListener> listener,
                                                      std::uint16_t gateway_port, std::uint32_t connect_limit_ms) {
  dev_terminal::Endpoint endpoint = test_endpoint(pane.get());
  if (gateway_port != 0) endpoint.gateway_port = gateway_port;
  // Starts from the defaults, so a limit of 0 also undoes what an earlier call set.
  dev_terminal::Config config;
  if (connect_limit_ms != 0) config.connect_limit = std::chrono::milliseconds(connect_limit_ms);
  dev_terminal::set_config_for_tests(config);
  return DevTerminal::open(std::move(endpoint), std::move(pane), std::move(listener));
}

}  // namespace kestrin::probe
