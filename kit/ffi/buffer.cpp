/*
 * Allocates, grows, checks and frees the byte buffers that cross the C boundary, all with the
 * calloc, realloc and free family, so a block made by one function can be released by another. The
 * exported functions run the internal ones inside run_boundary, which writes a thrown failure to
 * the call status and returns a zeroed result.
 */
#include "kit/ffi/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kit/ffi/boundary.h"
#include "kit/ffi/fault.h"

namespace vesk::kit::ffi {

void check_buffer(const KestrinBuffer& buffer) {
  if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.length != 0)) {
    throw Fault("buffer has no data but a non-zero capacity or length");
  }
  if (buffer.length > buffer.capacity) throw Fault("buffer length exceeds its capacity");
}

KestrinBuffer allocate_buffer(uint64_t size) {
  if (size == 0) return kEmptyBuffer;
  if (size > std::numeric_limits<size_t>::max() / 2) {
    throw Fault("cannot allocate a buffer of " + std::to_string(size) + " bytes");
  }
  // The new buffer's length equals its capacity, so all its bytes count as content at once; calloc
  // gives them a defined value of zero.
  auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
  if (data == nullptr) throw Fault("cannot allocate a buffer of " + std::to_string(size) + " bytes");
  return KestrinBuffer{size, size, data};
}

KestrinBuffer buffer_from_bytes(std::span<const uint8_t> bytes) {
  KestrinBuffer buffer = allocate_buffer(bytes.size());
  // An empty input leaves buffer.data null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
  return buffer;
}

KestrinBuffer buffer_from_text(std::string_view text) {
  return buffer_from_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void free_buffer(KestrinBuffer buffer) noexcept { std::free(buffer.data); }

KestrinBuffer reserve_buffer(KestrinBuffer buffer, uint64_t additional) {
  check_buffer(buffer);
  // Compared by subtraction, because adding first could wrap round to a small number.
  if (additional > std::numeric_limits<size_t>::max() / 2 - buffer.length) {
    free_buffer(buffer);
    throw Fault("cannot grow a buffer by " + std::to_string(additional) + " bytes");
  }
  const uint64_t wanted = buffer.length + additional;
  // With length 10 and capacity 16, adding 6 returns the same block, while adding 7 reallocates to
  // exactly 17 bytes.
  if (wanted <= buffer.capacity) return buffer;
  auto* data = static_cast<uint8_t*>(std::realloc(buffer.data, wanted));
  // When realloc fails the old block is still allocated, and the caller has given it up, so it is
  // freed here.
  if (data == nullptr) {
    free_buffer(buffer);
    throw Fault("cannot grow a buffer to " + std::to_string(wanted) + " bytes");
  }
  // The length is unchanged: only capacity grew, and realloc leaves the added bytes uninitialised.
  return KestrinBuffer{wanted, buffer.length, data};
}

std::span<const uint8_t> OwnedBuffer::view(const KestrinBuffer& buffer) {
  check_buffer(buffer);
  return {buffer.data, static_cast<size_t>(buffer.length)};
}

KestrinBuffer exported_buffer_alloc(uint64_t size, KestrinCallStatus* status) noexcept {
  return run_boundary<NoDeclaredError>(status, [&] { return allocate_buffer(size); });
}

KestrinBuffer exported_buffer_from_bytes(KestrinByteView view, KestrinCallStatus* status) noexcept {
  return run_boundary<NoDeclaredError>(status, [&] {
    if (view.length < 0) throw Fault("byte view has a negative length");
    if (view.data == nullptr && view.length != 0) throw Fault("byte view has no data but a non-zero length");
    return buffer_from_bytes({view.data, static_cast<size_t>(view.length)});
  });
}

void exported_buffer_free(KestrinBuffer buffer, KestrinCallStatus* status) noexcept {
  run_boundary<NoDeclaredError>(status, [&] {
    check_buffer(buffer);
    free_buffer(buffer);
  });
}

KestrinBuffer exported_buffer_reserve(KestrinBuffer buffer, uint64_t additional, KestrinCallStatus* status) noexcept {
  return run_boundary<NoDeclaredError>(status, [&] { return reserve_buffer(buffer, additional); });
}

}  // namespace vesk::kit::ffi
