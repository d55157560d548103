// The restore stick's readers of outside input: the partition table of an image (written to an in-memory file,
// since the reader takes a path) and a relay host's stick certificate with its signed key. The first byte picks
// the reader.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_input.h"
#include "src/rescue/stick_key.h"

namespace {

void locate(std::span<const std::uint8_t> image) {
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const auto extent = kestrin::stick_key::locate_cfg("/proc/self/fd/" + std::to_string(fd));
  if (extent && (extent->length == 0 || extent->offset > image.size() || extent->length > image.size() - extent->offset)) {
    kestrin_fuzz::broken("a VESKCFG extent lies within the file");
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    locate(kestrin_fuzz::bytes_of(data + 1, size - 1));
  } else {
    // The certificate text and the host's key, split at the first newline.
    const std::size_t cut = std::min(text.find('\n'), text.size());
    const std::string eph(text.substr(cut == text.size() ? cut : cut + 1));
    (void)kestrin::stick_verifies_host(std::string(text.substr(0, cut)), eph, std::string(64, 'a'));
  }
  return 0;
}
