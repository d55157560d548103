// A developer terminal on the tests' two sshd, opened from a shell test through the test copy of the library.
#pragma once

#include <memory>

#include "src/principal/dev_terminal.h"

namespace kestrin::probe {

// Starts the peers once per process in a folder under TMPDIR, certifies a fresh device key and opens the terminal.
// The peers are kept for good: a shell may exit with the terminal still talking to them, and the gateway ends on
// its own once its standard input closes with the process.
vesk::kit::ffi::Ref<DevTerminal> dev_terminal_open(vesk::kit::ffi::Ref<VtPane> pane,
                                                   std::shared_ptr<DevTerminalListener> listener);

}  // namespace kestrin::probe
