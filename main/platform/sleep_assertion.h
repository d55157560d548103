#pragma once
// Keeps the system from sleeping while a backup runs: logind's Inhibit ("idle", "vesk-rozidar-vm",
// "VESK Kestrin: Rozidar backup running", "block") on the system bus, its descriptor held until the process
// ends.

namespace vesk::rozidar_vm::platform {

// True when the assertion is held; a bus that is absent or slow to answer gives false.
bool take_sleep_assertion();

}  // namespace vesk::rozidar_vm::platform
