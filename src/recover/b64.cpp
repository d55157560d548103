/*
 * Trimming comes first because the strict decoder would refuse the trailing newline that base64
 * text files often end with.
 */
#include "src/recover/b64.h"

#include "kit/crypto/base64.h"
#include "kit/text/unicode.h"

namespace kestrin::recover {

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  return vesk::kit::base64::decode(vesk::kit::unicode::trim(text));
}

}  // namespace kestrin::recover
