// The developer machine's way into the terminal: the endpoint its approved certificate gives.
#include "kit/crypto/wipe.h"
#include "kit/files/read_file.h"
#include "src/clock.h"
#include "src/principal/dev_machine.h"

namespace kestrin {

std::optional<dev_terminal::Endpoint> DevMachine::endpoint_at(std::int64_t now_secs) const {
  // The checks and the endpoint's fields all come from this one copy, even if a sync replaces the
  // record meanwhile.
  const Saved record = copy();
  // The end itself is excluded: with valid_before 1000, 999 passes and 1000 gives none.
  if (!record.cert || now_secs >= record.cert->valid_before || record.key_status != "approved") return std::nullopt;
  auto read = vesk::kit::read_file(file("id_ed25519"));
  // Declared after `read`, so it is destroyed first, while the key text's buffer still exists, on
  // either return below.
  const vesk::kit::crypto::WipeAtExit wipe_text(read.bytes);
  const auto seed = read.ok() ? principal_ssh::openssh_private_seed(read.bytes) : std::nullopt;
  if (!seed) return std::nullopt;
  const DevCert& cert = *record.cert;
  return dev_terminal::Endpoint{cert.gateway_host, cert.gateway_port, cert.gateway_user, cert.gateway_host_key,
                                file("known_hosts"), cert.env_id, cert.user, cert.certificate, *seed};
}

vesk::kit::ffi::Ref<DevTerminal> DevMachine::open_terminal(vesk::kit::ffi::Ref<VtPane> pane,
                                                           std::shared_ptr<DevTerminalListener> listener) const {
  // Whole seconds, rounded down: 1999 ms gives 1. An empty endpoint makes open throw before the
  // pane's sink is replaced.
  return DevTerminal::open(endpoint_at(seams_.now_ms() / 1000), std::move(pane), std::move(listener));
}

}  // namespace kestrin
