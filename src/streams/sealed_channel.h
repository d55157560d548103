// The end-to-end channel a sealed terminal carries every frame through (implemented by the rescue channel): the
// relay between the two ends sees only sealed frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/value.h"

namespace kestrin {

class SealedChannel {
 public:
  virtual ~SealedChannel() = default;
  // The sealed frame, as JSON text, that carries `plaintext` (a frame's compact JSON text).
  virtual std::string seal(std::string plaintext) = 0;
  // The plaintext a sealed frame carries; none for any frame that is not a valid sealed frame of this channel
  // (wrong key, replayed or older counter, damaged, or plain).
  virtual std::optional<std::vector<std::uint8_t>> open(const vesk::kit::json::Value& frame) = 0;
};

}  // namespace kestrin
