// A developer terminal on the tests' two sshd, opened from a shell test through the test copy of the library.
#pragma once

#include <cstdint>
#include <memory>

#include "src/principal/dev_terminal.h"

namespace kestrin::probe {

// Starts the peers once per process in a folder under TMPDIR, certifies a fresh device key and opens the terminal.
// The peers are kept for good: a shell may exit with the terminal still talking to them, and the gateway ends on
// its own once its standard input closes with the process.
vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open(vesk::kit::ffi::Ref<VtPane> pane,
                                                   std::shared_ptr<DevTerminalListener> listener);
// The same terminal with the gateway on another port of 127.0.0.1 (0: the peers' own), and the connecting limit of
// every terminal started from now on (0: the library's own).
vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open_on(vesk::kit::ffi::Ref<VtPane> pane,
                                                      std::shared_ptr<DevTerminalListener> listener,
                                                      std::uint16_t gateway_port, std::uint32_t connect_limit_ms);

}  // namespace kestrin::probe
