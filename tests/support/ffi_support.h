// Helpers for tests that call exported functions the way a shell does.
#pragma once

#include <string>
#include <vector>

#include "kestrin_testing.h"
#include "kit/ffi/codec.h"

namespace kestrin_test {

inline KestrinCallStatus fresh_status() { return KestrinCallStatus{0, {0, 0, nullptr}}; }

inline std::vector<uint8_t> bytes_of(KestrinBuffer b) {
  std::vector<uint8_t> out(b.data, b.data + b.length);
  vesk::kit::ffi::free_buffer(b);
  return out;
}

inline std::string text_of(KestrinBuffer b) {
  std::string out(reinterpret_cast<const char*>(b.data), b.length);
  vesk::kit::ffi::free_buffer(b);
  return out;
}

inline KestrinBuffer buffer_of(const std::vector<uint8_t>& bytes) { return vesk::kit::ffi::buffer_from_bytes(bytes); }
inline KestrinBuffer buffer_of(const std::string& text) { return vesk::kit::ffi::buffer_from_text(text); }

template <class T>
KestrinBuffer encoded(const T& value) {
  return vesk::kit::ffi::encode(value);
}

template <class T>
T decoded(KestrinBuffer b) {
  auto bytes = bytes_of(b);
  return vesk::kit::ffi::decode<T>(bytes);
}

// The failure text of a call that ended with code 2.
inline std::string fault_text(KestrinCallStatus& status) { return text_of(status.error_buffer); }

}  // namespace kestrin_test
