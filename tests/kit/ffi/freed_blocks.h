// Sees every heap block this test program frees, on any thread: while a FreedBlocks watches, each block's bytes are
// kept as they were at the moment of its release, so a test can ask whether a freed block still held a secret.
// Outside a watch every freed block is zeroed before it is released, so no block freed earlier can bring old
// bytes into a block that is freed inside one. The blocks made during the watch are followed until the FreedBlocks
// is gone, so a test can also ask which of them are still live and hold a secret (a cached connection's copy).
#pragma once

#include <cstddef>
#include <span>
#include <string>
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

// A secret, and the forms the library may convert it into on its way, each once: its bytes as given; its base64,
// standard and URL-safe (without padding: a padded copy holds the unpadded text), and the part of it that stays the
// same wherever the secret sits inside a longer base64 text (a key inside a key file), for each of the three places
// a byte can take in a group of three; its hex, in small and capital letters; then the UTF-16 and UTF-32 code units
// (little-endian, as held in memory here) of the characters it spells as UTF-8, and of its bytes read as one
// character each (the raw bytes of a compact QR). A base64 part shorter than 16 characters is left out: it could
// turn up by chance.
struct SecretForm {
  std::string name;  // "bytes", "base64", "base64url", "base64 inside a text at byte 1 of 3", "hex", ...
  std::vector<unsigned char> bytes;
};
std::vector<SecretForm> forms_of(std::span<const unsigned char> secret);

}  // namespace kestrin_test
