// Calls into the shell's callback objects, and the library's own implementations handed to the shell.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/ffi/boundary.h"
#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"
#include "kit/process/shell_leaving.h"
#include "kit/process/thread_end.h"

namespace vesk::kit::ffi {

// Specialised for each callback interface: kName, from_shell(handle), free_shell(handle).
template <class I>
struct CallbackTraits;

template <class I>
concept CallbackInterface = requires { CallbackTraits<I>::kName; };

// Every live box with the interface it implements, so that a box the shell hands back as an argument is
// recognised and its implementation called directly rather than through the shell's table. A handle of the
// shell's own is its pointer or number and never the address of a live box of ours.
namespace boxes {
template <class I>
inline constexpr char kInterface = 0;  // its address names the interface I
void enter(const void* box, const void* interface);
void leave(const void* box) noexcept;
// Takes the box out of the registry when the handle names a live box of this interface.
bool claim(std::uint64_t handle, const void* interface) noexcept;
std::size_t live_count() noexcept;  // for tests: boxes not yet released
}  // namespace boxes

// A library-made implementation as the shell holds it: each handle is one box.
template <class I>
struct CallbackBox {
  explicit CallbackBox(std::shared_ptr<I> implementation) : impl(std::move(implementation)) {
    boxes::enter(this, &boxes::kInterface<I>);
  }
  ~CallbackBox() { boxes::leave(this); }
  CallbackBox(const CallbackBox&) = delete;
  CallbackBox& operator=(const CallbackBox&) = delete;
  std::shared_ptr<I> impl;
};

template <class I>
void* box_callback(std::shared_ptr<I> impl) {
  return new CallbackBox<I>(std::move(impl));
}

// The implementation inside a box of ours handed back in place of a shell handle, taking over the handle's
// reference (the box is released); nullopt when the handle is the shell's own.
template <class I>
std::optional<std::shared_ptr<I>> take_box(std::uint64_t handle) {
  if (!boxes::claim(handle, &boxes::kInterface<I>)) return std::nullopt;
  std::unique_ptr<CallbackBox<I>> box(reinterpret_cast<CallbackBox<I>*>(static_cast<std::uintptr_t>(handle)));
  return std::move(box->impl);
}

// Releases a box of ours handed back and not used; false when the handle is the shell's own.
template <class I>
bool drop_box(std::uint64_t handle) noexcept {
  if (!boxes::claim(handle, &boxes::kInterface<I>)) return false;
  delete reinterpret_cast<CallbackBox<I>*>(static_cast<std::uintptr_t>(handle));
  return true;
}

template <class I>
std::unique_ptr<CallbackBox<I>> unbox_callback(void* handle) {
  if (handle == nullptr) throw DecodeError("null object handle");
  return std::unique_ptr<CallbackBox<I>>(static_cast<CallbackBox<I>*>(handle));
}

template <CallbackInterface I>
struct TopLevel<std::shared_ptr<I>> {
  using FromShell = uint64_t;
  using ToShell = void*;
  static std::shared_ptr<I> lift(uint64_t handle) { return CallbackTraits<I>::from_shell(handle); }
  static void* lower(std::shared_ptr<I> impl) { return box_callback(std::move(impl)); }
  static void discard(uint64_t handle) noexcept { CallbackTraits<I>::free_shell(handle); }
};

template <CallbackInterface I>
struct Codec<std::shared_ptr<I>> {
  static void write(Writer& w, const std::shared_ptr<I>& impl) {
    w.put_int(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(box_callback(impl))));
  }
  static std::shared_ptr<I> read(Reader& r) { return CallbackTraits<I>::from_shell(r.get_int<uint64_t>()); }
};

// The registered table of one callback interface.
template <class Table>
class TableSlot {
 public:
  void store(const Table* table) noexcept { table_.store(table, std::memory_order_release); }
  const Table* load() const noexcept { return table_.load(std::memory_order_acquire); }
  const Table& require(const char* interface_name) const {
    const Table* table = load();
    if (table == nullptr) throw Fault(std::string("no callback table registered for ") + interface_name);
    return *table;
  }

 private:
  std::atomic<const Table*> table_{nullptr};
};

// The text of a failed callback's error buffer (consumed), or why it could not be read.
std::string callback_failure_reason(KestrinBuffer error_buffer) noexcept;

template <class Err>
[[noreturn]] void fail_unexpected_callback(std::string reason) {
  if constexpr (std::is_same_v<Err, NoDeclaredError>) {
    throw Fault("Callback interface failure: " + reason);
  } else {
    throw Err::callback_failed(std::move(reason));
  }
}

// Calls one free entry of the shell's, from a destructor: none on a thread the shell's runtime is ending, nor on one
// that may no longer call the shell as the process exits (its handle, the shell's context, is then kept reachable
// until the process ends), and one that the runtime ends inside the entry stays there until the process ends
// (nothing unwinds out of a destructor).
template <class Free>
void free_in_shell(std::uint64_t handle, Free&& free) noexcept {
  if (thread_ending()) return;
  if (!may_call_shell()) {
    try {
      keep_for_the_process(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(handle)));
    } catch (const std::bad_alloc&) {
      // the context stays the shell's; only a leak checker could tell
    }
    return;
  }
  try {
    free();
  } catch (const abi::__forced_unwind&) {
    mark_thread_ending();
    stay_until_exit();
  }
}

// Calls one method entry; `invoke(slot*, status*)` makes the call. Applies the code 0/1/2 rules. `Lift` reads the
// answer when it is not the result type's own reader. A thread that the shell's runtime ends inside the call is
// marked ending and unwinds on (kit/process/thread_end.h).
template <class R, class Err, class Lift = void, class Invoke>
R call_foreign(Invoke&& invoke) {
  using Slot = std::conditional_t<std::is_void_v<R>, uint8_t, typename TopLevel<std::conditional_t<std::is_void_v<R>, int, R>>::FromShell>;
  // Once the exit began, a library thread or a call that began before it asks the shell nothing more: a library
  // thread stops here for the rest of the process (it holds no lock of the library while it calls the shell), as
  // it does before its next use of OpenSSL once OpenSSL closed; a call fails as the callback's own failure would
  // (kit/process/shell_leaving.h).
  if (!may_call_shell()) {
    if (on_library_thread()) stay_until_exit();
    fail_unexpected_callback<Err>(kProcessEnding);
  }
  KestrinCallStatus status{0, kEmptyBuffer};
  Slot slot{};
  try {
    invoke(&slot, &status);
  } catch (const abi::__forced_unwind&) {
    mark_thread_ending();
    throw;
  }
  if (status.code == 0) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      try {
        if constexpr (std::is_void_v<Lift>) {
          return TopLevel<R>::lift(slot);
        } else {
          return Lift::lift(slot);
        }
      } catch (const DecodeError& e) {
        fail_unexpected_callback<Err>(e.what());
      }
    }
  }
  if (status.code == 1) {
    if constexpr (std::is_same_v<Err, NoDeclaredError>) {
      free_buffer(status.error_buffer);
      throw Fault("Callback interface method returned unexpected error");
    } else {
      std::optional<Err> error;
      try {
        OwnedBuffer owned(status.error_buffer);
        error.emplace(decode<Err>(owned.bytes()));
      } catch (const std::exception& e) {
        fail_unexpected_callback<Err>(e.what());
      }
      throw std::move(*error);
    }
  }
  fail_unexpected_callback<Err>(callback_failure_reason(status.error_buffer));
}

}  // namespace vesk::kit::ffi
