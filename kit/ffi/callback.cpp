#include "kit/ffi/callback.h"

namespace vesk::kit::ffi {

std::string callback_failure_reason(KestrinBuffer error_buffer) noexcept {
  try {
    OwnedBuffer owned(error_buffer);
    auto bytes = owned.bytes();
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
      require_utf8(text);
    } catch (const DecodeError& e) {
      return std::string("callback failure text is not valid UTF-8: ") + e.what();
    }
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace vesk::kit::ffi
