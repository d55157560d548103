// A known_hosts file as the gateway check reads it: the key found for a host, and the comparison with a presented
// key. The first input byte picks the port.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/principal/dev_terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dt = kestrin::dev_terminal;
  if (size == 0) return 0;
  const std::uint16_t port = data[0] % 2 ? 22 : 2222;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  const auto key = dt::known_host_key(text, "gw", port);
  if (key) {
    if (key->find('\n') != std::string::npos || key->find(' ') == std::string::npos) {
      kestrin_fuzz::broken("a key of more than one line or fewer than two words");
    }
    dt::same_key(dt::PresentedKey{"ssh-ed25519", std::string(32, 'k')}, *key);
  }
  dt::same_key(dt::PresentedKey{"ssh-ed25519", std::string(text)}, text);
  return 0;
}
