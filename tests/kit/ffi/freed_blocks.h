// Sees every heap block this test program frees, on any thread: while a FreedBlocks watches, each block's bytes are
// kept as they were at the moment of its release, so a test can ask whether a freed block still held a secret.
// Outside a watch every freed block is zeroed before it is released, so no block freed earlier can bring old
// bytes into a block that is freed inside one.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrin_test {

class FreedBlocks {
 public:
  FreedBlocks();  // starts watching; one watch at a time
  ~FreedBlocks();
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  void stop();
  // Whether a block freed during the watch held these bytes (throws when the watch kept too much to tell).
  bool held(std::span<const unsigned char> secret) const;
  bool held(std::string_view secret) const;
  std::size_t blocks() const;
  // How many of the blocks freed during the watch held these bytes.
  std::size_t blocks_holding(std::span<const unsigned char> secret) const;

  // False in a build whose allocator this program cannot watch (ThreadSanitizer reuses blocks unzeroed).
  static bool available();
};

}  // namespace kestrin_test
