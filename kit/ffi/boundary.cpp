/*
 * Writes fault text into a call status and turns a buffer passed in by the shell into a checked
 * UTF-8 string.
 */
#include "kit/ffi/boundary.h"

namespace vesk::kit::ffi {

void write_fault(KestrinCallStatus* status, std::string_view text) noexcept {
  status->code = 2;
  try {
    status->error_buffer = buffer_from_text(text.empty() ? std::string_view(kUnknownFault) : text);
  } catch (...) {
    // The code stays 2 even when no memory is left for the text.
    status->error_buffer = kEmptyBuffer;
  }
}

std::string TopLevel<std::string>::lift(KestrinBuffer raw) {
  OwnedBuffer owned(raw);
  auto bytes = owned.bytes();
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  require_utf8(text);
  return text;
}

}  // namespace vesk::kit::ffi
