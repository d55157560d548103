// How every libcurl transfer of the library speaks TLS: the peer's chain verified against the trusted roots (never
// the device's store or a bundle on disk), its name checked against the host, and the plaintext cleansed
// (`tls_plaintext`). The roots are parsed once into a store every connection verifies with (`trusted_roots::shared_store`),
// not by each handshake: some 150 certificates, the larger part of a new connection's work.
#pragma once

#include <curl/curl.h>

namespace vesk::kit::net {

void set_up_curl_tls(CURL* easy);

}  // namespace vesk::kit::net
