// The server's certificate answer for the developer machine: read as JSON, then every text built on it.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/principal/principal_ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ssh = kestrin::principal_ssh;
  try {
    const auto cert = ssh::parse_cert_answer(vesk::kit::json::parse(kestrin_fuzz::text_of(data, size)));
    if (cert.env_id.empty() || cert.env_id.front() == '-' || cert.gateway_host.front() == '-') {
      kestrin_fuzz::broken("a server value that ssh would read as an option");
    }
    if (cert.mosh_lo > cert.mosh_hi) kestrin_fuzz::broken("mosh ports out of order");
    ssh::ssh_config(cert, "/a b");
    ssh::mosh_command(cert, "/a b");
    ssh::known_hosts(cert);
  } catch (const vesk::kit::KitError&) {
  } catch (const kestrin::KestrinError&) {
  }
  return 0;
}
