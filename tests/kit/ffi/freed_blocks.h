// Sees every heap block this test program frees, on any thread: while a FreedBlocks watches, each block's bytes are
// kept as they were at the moment of its release, so a test can ask whether a freed block still held a secret.
// Outside a watch every freed block is zeroed before it is released, so no block freed earlier can bring old
// bytes into a block that is freed inside one. The blocks made during the watch are followed until the FreedBlocks
// is gone, so a test can also ask which of them are still live and hold a secret (a cached connection's copy).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin_test {

class FreedBlocks {
 public:
  FreedBlocks();  // starts watching; one watch at a time
  ~FreedBlocks();
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  // Ends the keeping of freed blocks; the blocks made during the watch are still followed.
  void stop();
  // Whether a block freed during the watch held these bytes (throws when the watch kept too much to tell).
  bool held(std::span<const unsigned char> secret) const;
  bool held(std::string_view secret) const;
  std::size_t blocks() const;
  // How many of the blocks freed during the watch held these bytes.
  std::size_t blocks_holding(std::span<const unsigned char> secret) const;
  // How many blocks made during the watch are live now and hold these bytes (throws when it made too many to
  // follow). Asked while the watch is on, as at any time after it.
  std::size_t live_blocks_holding(std::span<const unsigned char> secret) const;

  // False in a build whose allocator this program cannot watch (ThreadSanitizer reuses blocks unzeroed).
  static bool available();
};

// A secret, and the forms the library may convert it into on its way: its bytes as given, then the UTF-16 and
// UTF-32 code units (little-endian, as held in memory here) of the characters it spells as UTF-8, and of its bytes
// read as one character each (the raw bytes of a compact QR). Each form once.
struct SecretForm {
  std::string_view name;  // "bytes", "UTF-16", "UTF-32", "UTF-16 of the bytes", "UTF-32 of the bytes"
  std::vector<unsigned char> bytes;
};
std::vector<SecretForm> forms_of(std::span<const unsigned char> secret);

}  // namespace kestrin_test
