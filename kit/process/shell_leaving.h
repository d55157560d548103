// The process's exit as the shell's code meets it. Once the exit has begun, no library thread and no exported call
// that began before it calls into the shell (a listener, a free entry, a token source, a signer, a sink): a runtime
// such as CPython finalises before the C exit handlers run, and its callbacks then enter a dead interpreter. An
// exported call that begins after (a shell's late quit handler, a C++ global's destructor) is the shell's own and may
// still call it on its own thread. The exit begins with the first of the library's exit work: its own exit handler
// (registered as it loads, so it runs after the handlers a shell registered later and before those it registered
// earlier), OpenSSL's clean-up, the session stores' preference drain. A binding whose runtime finalises first says so
// before it does, with the exported `shell_leaving` (a Python binding from its own `atexit`): from then on nothing of
// the shell is called, on any thread. Either way a retry's pause wakes and its call fails with its typed error
// without asking the shell again, a listener's call is skipped (every ListenerGate is shut for the threads it
// concerns), a call of the shell fails as the callback's own failure (a library thread stops there for good), and a
// free entry is left uncalled (what it would release goes with the process, kept reachable for a leak checker).
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk::kit {

// The library's exit work begins. Idempotent; wakes every retry pause.
void exit_begins() noexcept;

// The shell is leaving: from now on the library calls nothing of it, on any thread. One-way; wakes every pause.
void shell_leaving() noexcept;

// Whether the calling thread may call the shell now: always before the exit; after it only on the thread that runs
// the exit, or on a thread of the shell's that is in no exported call or in one that began after the exit did;
// never once the shell left.
bool may_call_shell() noexcept;

// A retry's pause of `how_long`: false, at once or as soon as the exit begins, when the calling thread may no longer
// call the shell; its call then fails with its own typed error.
bool pause_for_retry(std::chrono::milliseconds how_long);

// What the library says when a call ends for that reason.
inline constexpr char kProcessEnding[] = "the process is ending";

namespace shell_leaving_detail {
// An exported call begins and ends on the calling thread (kit/process/lasting.h counts it).
void call_begins() noexcept;
void call_ends() noexcept;
}  // namespace shell_leaving_detail

}  // namespace vesk::kit
