#pragma once
// The program's monotonic clock, in milliseconds (the test copy may run it faster by a set factor).

#include <cstdint>

namespace vesk::rozidar_vm::platform {

// Milliseconds of program time since an arbitrary start.
std::int64_t now_ms();

// The real milliseconds a wait of `program_ms` lasts, at least 1 when `program_ms` is positive.
int real_wait_ms(std::int64_t program_ms);

}  // namespace vesk::rozidar_vm::platform
