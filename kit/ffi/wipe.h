// Zeroing what carries a secret across the boundary: an argument declared `secret` (and the shell's buffer it came
// in), a result declared `secret` once the shell has its own copy, and a byte argument of a callback method (or a
// text argument declared `secret`) once the shell has been handed its own copy. The library keeps no copy of what
// it was given or gave: a command to a card may carry a PIN, a result may be a key line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/ffi/boundary.h"
#include "kit/ffi/codec.h"
#include "kit/wiped.h"

namespace vesk::kit::ffi {

inline void cleanse(void* data, std::size_t size) noexcept { wiped::zero(data, size); }

// Zeroes a value's whole storage, spare capacity included (a trimmed or shrunk text keeps its old bytes there).
inline void wipe(std::string& text) noexcept { wiped::zero(text); }

inline void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

template <class T>
void wipe(T& value) noexcept;

template <class T>
void wipe(std::optional<T>& value) noexcept {
  if (value) wipe(*value);
}

template <class T>
void wipe(std::vector<T>& values) noexcept {
  for (auto& v : values) wipe(v);
}

template <class T>
void wipe(std::map<std::string, T>& values) noexcept {
  for (auto& [key, v] : values) wipe(v);
}

// Records wipe each field, enumerations with fields their alternative; numbers and flags hold nothing to wipe.
template <class T>
void wipe(T& value) noexcept {
  if constexpr (Record<T>) {
    std::apply([&](const auto&... f) { (wipe(value.*f.member), ...); }, T::fields());
  } else if constexpr (VariantEnum<T>) {
    std::visit([](auto& alt) { wipe(alt); }, value.value);
  }
}

// Zeroes a buffer from the shell, then frees it; a buffer that breaks the layout rules is only freed.
inline void cleanse_and_free(KestrinBuffer buffer) noexcept {
  if (buffer.data != nullptr && buffer.length <= buffer.capacity) cleanse(buffer.data, buffer.length);
  free_buffer(buffer);
}

// Reads a secret value out of the shell's buffer; the buffer is zeroed before it is freed, on every path, and a
// text refused as UTF-8 is zeroed too.
template <class T>
T lift_secret(KestrinBuffer raw) {
  struct Release {
    KestrinBuffer buffer;
    ~Release() { cleanse_and_free(buffer); }
  } release{raw};
  const auto bytes = OwnedBuffer::view(raw);
  if constexpr (std::is_same_v<T, std::string>) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
      require_utf8(text);
    } catch (...) {
      wipe(text);
      throw;
    }
    return text;
  } else {
    return decode<T>(bytes);
  }
}

// An argument declared `secret`: lifted as lift_secret reads it, and zeroed and freed unread when the call fails
// before reaching it.
template <class T>
class SecretArg {
 public:
  static_assert(std::is_same_v<typename TopLevel<T>::FromShell, KestrinBuffer>, "only buffers carry secrets");
  explicit SecretArg(KestrinBuffer raw) noexcept : raw_(raw) {}
  SecretArg(const SecretArg&) = delete;
  SecretArg& operator=(const SecretArg&) = delete;
  ~SecretArg() {
    if (!taken_) cleanse_and_free(raw_);
  }

  T lift(const char* name) {
    taken_ = true;
    try {
      return lift_secret<T>(raw_);
    } catch (const DecodeError& e) {
      throw Fault(std::string("Failed to convert arg '") + name + "': " + e.what());
    }
  }

 private:
  KestrinBuffer raw_;
  bool taken_ = false;
};

// The shell's answer to a callback method declared `secret` (a key line, a PIN, an ECDH secret).
template <class T>
struct SecretLift {
  static T lift(KestrinBuffer raw) { return lift_secret<T>(raw); }
};

template <class T>
class WipeOnReturn {
 public:
  explicit WipeOnReturn(T& value) noexcept : value_(value) {}
  ~WipeOnReturn() { wipe(value_); }
  WipeOnReturn(const WipeOnReturn&) = delete;
  WipeOnReturn& operator=(const WipeOnReturn&) = delete;

 private:
  T& value_;
};

}  // namespace vesk::kit::ffi
