/*
 * Fills buffers from getrandom, looping until every byte is delivered or an error throws.
 */
#include "kit/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::kit::crypto {

void random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver less than asked: 256 of 300 leaves 44 for the next turn.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("system randomness");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_fill(out);
  return out;
}

}  // namespace vesk::kit::crypto
