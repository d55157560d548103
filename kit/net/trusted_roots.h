#pragma once
// The root certificate authorities every TLS connection of the library trusts: the Mozilla list
// shipped by Debian's ca-certificates, embedded at build time, never the device's trust store.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::kit::trusted_roots {

// The embedded list alone, as concatenated PEM certificates.
std::string_view builtin_pem();

// What a TLS client should trust: the embedded list, then any authority added for tests.
std::string pem();

// The certificates of pem() in one store that TLS connections share (OpenSSL only reads it as it verifies), with
// these verification flags: parsed on first use and again only once an authority was added or other flags are asked
// for. Gives a reference the caller owns (SSL_CTX_set0_verify_cert_store takes it), or null when OpenSSL cannot make
// the store or the process's exit has closed it (kit/process/openssl_gate.h).
X509_STORE* shared_store(unsigned long verify_flags);

// How many times a store was parsed in this process.
std::size_t stores_parsed();

// Test-only: trust one more authority (PEM) in this process from now on. Nothing in the library
// or its exported interface calls this.
void add_for_tests(std::string pem_certificate);

}  // namespace vesk::kit::trusted_roots
