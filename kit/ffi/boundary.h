// The one shape of every exported call: arguments are taken over, decoded in order, the body runs,
// and every failure is written to the call status instead of crossing the boundary. The call is counted while it
// runs (kit/process/lasting.h).
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "kit/ffi/buffer.h"
#include "kit/ffi/codec.h"
#include "kit/ffi/fault.h"
#include "kit/ffi/object.h"
#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"

namespace vesk::kit::ffi {

// Marks an operation without a declared error type.
struct NoDeclaredError {};

inline constexpr const char* kUnknownFault = "unknown";

void write_fault(KestrinCallStatus* status, std::string_view text) noexcept;

template <class Err>
void write_declared_error(KestrinCallStatus* status, const Err& error) noexcept {
  try {
    KestrinBuffer buffer = encode(error);
    status->code = 1;
    status->error_buffer = buffer;
  } catch (const std::exception& e) {
    write_fault(status, e.what());
  } catch (...) {
    write_fault(status, kUnknownFault);
  }
}

template <class Err>
void report_current_exception(KestrinCallStatus* status) noexcept {
  try {
    throw;
  } catch (const Err& error) {
    if constexpr (!std::is_same_v<Err, NoDeclaredError>) write_declared_error(status, error);
  } catch (const std::exception& e) {
    write_fault(status, e.what());
  } catch (...) {
    write_fault(status, kUnknownFault);
  }
}

// A thread that the shell's runtime ends inside the body (in a callback of the shell) unwinds on through it.
template <class Err, class Body>
auto run_boundary(KestrinCallStatus* status, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  const CallInProgress in_progress;  // keeps what the library holds for the process from being released under it
  KestrinCallStatus ignored{0, kEmptyBuffer};
  if (status == nullptr) status = &ignored;
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    report_current_exception<Err>(status);
    if (status == &ignored) free_buffer(ignored.error_buffer);
    if constexpr (!std::is_void_v<Result>) return Result{};
  }
}

// How a value of type T is passed at the top level, in each direction.
template <class T, class = void>
struct TopLevel {  // records, enumerations, optionals, sequences, maps: a serialised buffer
  using FromShell = KestrinBuffer;
  using ToShell = KestrinBuffer;
  static T lift(KestrinBuffer raw) {
    OwnedBuffer owned(raw);
    return decode<T>(owned.bytes());
  }
  static KestrinBuffer lower(const T& value) { return encode(value); }
  static KestrinBuffer lower(Encoded<T>&& written) noexcept { return written.take(); }
  static void discard(KestrinBuffer raw) noexcept { free_buffer(raw); }
};

template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct TopLevel<T> {
  using FromShell = T;
  using ToShell = T;
  static T lift(T raw) { return raw; }
  static T lower(T value) { return value; }
  static void discard(T) noexcept {}
};

template <>
struct TopLevel<bool> {
  using FromShell = int8_t;
  using ToShell = int8_t;
  static bool lift(int8_t raw) {
    if (raw != 0 && raw != 1) throw DecodeError("unexpected byte for Boolean");
    return raw == 1;
  }
  static int8_t lower(bool value) { return value ? 1 : 0; }
  static void discard(int8_t) noexcept {}
};

template <>
struct TopLevel<std::string> {
  using FromShell = KestrinBuffer;
  using ToShell = KestrinBuffer;
  static std::string lift(KestrinBuffer raw);
  static KestrinBuffer lower(const std::string& value) { return buffer_from_text(value); }
  static void discard(KestrinBuffer raw) noexcept { free_buffer(raw); }
};

template <class T>
struct TopLevel<Ref<T>> {
  using FromShell = void*;
  using ToShell = void*;
  static Ref<T> lift(void* raw) { return from_handle<T>(raw); }
  static void* lower(Ref<T> value) { return to_handle(std::move(value)); }
  static void discard(void* raw) noexcept {
    if (raw != nullptr) static_cast<Object*>(raw)->release();
  }
};

// One argument of an exported call, owned from the moment the call starts.
template <class T>
class Arg {
 public:
  using Raw = typename TopLevel<T>::FromShell;
  explicit Arg(Raw raw) noexcept : raw_(raw) {}
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
  ~Arg() {
    if (!taken_) TopLevel<T>::discard(raw_);
  }

  T lift(const char* name) {
    taken_ = true;  // lifting consumes the raw value whether or not it decodes
    try {
      return TopLevel<T>::lift(raw_);
    } catch (const DecodeError& e) {
      throw Fault(std::string("Failed to convert arg '") + name + "': " + e.what());
    }
  }

 private:
  Raw raw_;
  bool taken_ = false;
};

template <class T>
typename TopLevel<T>::ToShell lower_result(T&& value) {
  return TopLevel<std::decay_t<T>>::lower(std::forward<T>(value));
}

}  // namespace vesk::kit::ffi
