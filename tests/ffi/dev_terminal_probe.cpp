#include "tests/ffi/dev_terminal_probe.h"

#include <filesystem>
#include <mutex>

#include "tests/support/dev_terminal_support.h"

namespace kestrin::probe {

vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open(vesk::kit::ffi::Ref<VtPane> pane,
                                                   std::shared_ptr<DevTerminalListener> listener) {
  static std::mutex* const lock = new std::mutex;
  static kestrin_test::SshPeers* peers = nullptr;
  static testing_support::TempFolder* keys = nullptr;
  dev_terminal::Endpoint endpoint;
  {
    const std::lock_guard hold(*lock);
    if (peers == nullptr) {
      peers = new kestrin_test::SshPeers();
      keys = new testing_support::TempFolder();
    }
    const std::filesystem::path dir = keys->path() / std::to_string(reinterpret_cast<std::uintptr_t>(pane.get()));
    std::filesystem::create_directories(dir);
    endpoint = kestrin_test::certified_endpoint(*peers, dir);
  }
  return DevTerminal::open(std::move(endpoint), std::move(pane), std::move(listener));
}

}  // namespace kestrin::probe
