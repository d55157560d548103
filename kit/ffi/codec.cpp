/*
 * Implements the non-template half of the serialiser: a writer that grows its own buffer, a reader
 * that consumes a span from the front, and the codecs for booleans, strings and byte vectors.
 * Strings and vectors travel as a signed 32-bit length followed by their bytes. The reader copies
 * nothing itself, so the bytes it views must outlive it, while the codecs return owned copies.
 */
#include "kit/ffi/codec.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "kit/text/utf8.h"

namespace vesk::kit::ffi {

void require_utf8(std::string_view bytes) {
  const size_t at = utf8::first_invalid(bytes);
  if (at != bytes.size()) throw DecodeError("invalid utf-8 sequence at byte " + std::to_string(at));
}

namespace {

// The volatile pointer keeps the compiler from dropping writes to memory that is about to be
// freed. Only the written length is cleared.
void zero_and_free(const KestrinBuffer& buffer) noexcept {
  volatile uint8_t* p = buffer.data;
  for (size_t i = 0; i < buffer.length; ++i) p[i] = 0;
  free_buffer(buffer);
}

}  // namespace

Writer::~Writer() { zero_and_free(buffer_); }

void Writer::grow(size_t at_least) {
  size_t capacity = buffer_.capacity < 64 ? 64 : buffer_.capacity;
  // Doubling keeps repeated small writes cheap: from a capacity of 64, a need of 200 bytes goes
  // through 128 to 256.
  while (capacity < at_least) {
    if (capacity > std::numeric_limits<size_t>::max() / 2) throw Fault("serialised value is too large");
    capacity *= 2;
  }
  // Moved by hand, not by realloc: the old block is zeroed before it is freed, as it may hold a secret result.
  auto* data = static_cast<uint8_t*>(std::malloc(capacity));
  if (data == nullptr) throw std::bad_alloc();
  if (buffer_.length != 0) std::memcpy(data, buffer_.data, buffer_.length);
  zero_and_free(buffer_);
  buffer_.data = data;
  buffer_.capacity = capacity;
}

void Writer::put(const void* bytes, size_t size) {
  if (size == 0) return;
  // Length never exceeds capacity, so this subtraction cannot wrap.
  if (size > buffer_.capacity - buffer_.length) grow(buffer_.length + size);
  std::memcpy(buffer_.data + buffer_.length, bytes, size);
  buffer_.length += size;
}

int32_t Writer::wire_length(size_t length) {
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw Fault("cannot write a length of " + std::to_string(length) + " into a buffer");
  }
  return static_cast<int32_t>(length);
}

void Writer::put_length(size_t length) { put_int(wire_length(length)); }

void Writer::put_length_at(size_t at, size_t length) {
  // The first test protects the subtraction in the second from wrapping. For a length written at
  // byte 8, at least 12 bytes must already be there.
  if (at > buffer_.length || buffer_.length - at < sizeof(int32_t)) {
    throw Fault("no length was written at byte " + std::to_string(at));
  }
  const int32_t value = wire_length(length);
  const size_t end = buffer_.length;
  buffer_.length = at;  // the four bytes are there: put overwrites them and grows nothing
  put_int(value);
  buffer_.length = end;
}

KestrinBuffer Writer::take() noexcept {
  KestrinBuffer out = buffer_;
  // Emptying the writer hands ownership to the caller; otherwise the destructor would zero and
  // free the returned block.
  buffer_ = kEmptyBuffer;
  return out;
}

std::span<const uint8_t> Reader::take(size_t size) {
  // Checked before any bytes are consumed, so a refused read leaves the reader where it was.
  if (size > bytes_.size()) {
    throw DecodeError("not enough bytes remaining in buffer (" + std::to_string(bytes_.size()) + " < " +
                      std::to_string(size) + ")");
  }
  auto out = bytes_.first(size);
  bytes_ = bytes_.subspan(size);
  return out;
}

size_t Reader::get_length() {
  const int32_t length = get_int<int32_t>();
  if (length < 0) throw DecodeError("length " + std::to_string(length) + " does not fit in an unsigned size");
  return static_cast<size_t>(length);
}

void Reader::expect_end() const {
  if (!bytes_.empty()) {
    const size_t n = bytes_.size();
    throw DecodeError(std::to_string(n) + (n == 1 ? " byte" : " bytes") + " left over in buffer after reading the value");
  }
}

bool Codec<bool>::read(Reader& r) {
  switch (r.get_u8()) {
    case 0: return false;
    case 1: return true;
    default: throw DecodeError("unexpected byte for Boolean");
  }
}

void Codec<std::string>::write(Writer& w, const std::string& v) {
  w.put_length(v.size());
  w.put(v.data(), v.size());
}

std::string Codec<std::string>::read(Reader& r) {
  const size_t length = r.get_length();
  // A length larger than the remaining bytes is refused here, before memory is allocated for the
  // string.
  auto bytes = r.take(length);
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  require_utf8(out);
  return out;
}

void Codec<std::vector<uint8_t>>::write(Writer& w, const std::vector<uint8_t>& v) {
  w.put_length(v.size());
  w.put(v.data(), v.size());
}

std::vector<uint8_t> Codec<std::vector<uint8_t>>::read(Reader& r) {
  const size_t length = r.get_length();
  auto bytes = r.take(length);
  return {bytes.begin(), bytes.end()};
}

void throw_bad_variant(const char* type_name, int32_t number) {
  throw DecodeError(std::string("Invalid ") + type_name + " enum value: " + std::to_string(number));
}

}  // namespace vesk::kit::ffi
