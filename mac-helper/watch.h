#pragma once
// The `watch` verb: "ready", then one word per event, until standard input ends.

namespace vesk::mac_helper {

[[noreturn]] void watch();

}  // namespace vesk::mac_helper
