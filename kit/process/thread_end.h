// A thread that the shell's runtime ends while it runs the shell's code: CPython ends a thread that enters it after
// its finalization began with pthread_exit, and a shell may cancel a thread of its own inside an exported call. The
// thread's stack then unwinds through the library's frames as the exception abi::__forced_unwind, which must be let
// through: a `catch (...)` that swallows it aborts the process ("FATAL: exception not rethrown"), and so does a
// noexcept frame it meets. So every `catch (...)` of the library is preceded by
//
//   } catch (const abi::__forced_unwind&) {
//     throw;  // the thread is being ended: let it go
//   } catch (...) {
//
// (or rethrows what it caught), which scripts/check-thread-ends holds to, and no noexcept function calls the shell.
//
// Nothing on the way out calls the shell again: a call of the shell that a thread's end passes through marks the
// thread ending, and a callback object released on a thread so marked leaves its free entry uncalled (the runtime
// that ended the thread is going away; its object goes with the process). A free entry is called from a destructor,
// which nothing may unwind out of: a thread that the shell's runtime ends inside one stops there until the process
// ends (as CPython itself holds such threads from 3.13 on).
#pragma once

#include <cxxabi.h>

namespace vesk::kit {

// The calling thread is being ended by the shell's runtime: the library calls the shell no more on it.
void mark_thread_ending() noexcept;
bool thread_ending() noexcept;
// The calling thread waits here until the process ends.
[[noreturn]] void stay_until_exit() noexcept;

}  // namespace vesk::kit
