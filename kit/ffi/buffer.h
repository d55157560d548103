// Byte buffers that cross the boundary: allocated and released by one allocator for both namespaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kit/ffi/abi.h"

namespace vesk::kit::ffi {

constexpr KestrinBuffer kEmptyBuffer{0, 0, nullptr};

// Throws Fault when the buffer breaks the layout rules (null data with a size, length past capacity).
void check_buffer(const KestrinBuffer& buffer);
KestrinBuffer allocate_buffer(uint64_t size);
KestrinBuffer buffer_from_bytes(std::span<const uint8_t> bytes);
KestrinBuffer buffer_from_text(std::string_view text);
void free_buffer(KestrinBuffer buffer) noexcept;
KestrinBuffer reserve_buffer(KestrinBuffer buffer, uint64_t additional);

// Owns a buffer handed to the library and frees it on every path.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(KestrinBuffer buffer) noexcept : buffer_(buffer) {}
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { free_buffer(buffer_); }

  std::span<const uint8_t> bytes() const { return view(buffer_); }
  // The bytes of a buffer that is not owned here; throws Fault when it breaks the layout rules.
  static std::span<const uint8_t> view(const KestrinBuffer& buffer);

 private:
  KestrinBuffer buffer_;
};

// The C-level buffer functions, shared by both namespaces' exported symbols.
KestrinBuffer exported_buffer_alloc(uint64_t size, KestrinCallStatus* status) noexcept;
KestrinBuffer exported_buffer_from_bytes(KestrinByteView view, KestrinCallStatus* status) noexcept;
void exported_buffer_free(KestrinBuffer buffer, KestrinCallStatus* status) noexcept;
KestrinBuffer exported_buffer_reserve(KestrinBuffer buffer, uint64_t additional, KestrinCallStatus* status) noexcept;

}  // namespace vesk::kit::ffi
