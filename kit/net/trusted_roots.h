#pragma once
// The root certificate authorities every TLS connection of the library trusts: the Mozilla list
// shipped by Debian's ca-certificates, embedded at build time, never the device's trust store.

#include <string>
#include <string_view>

namespace vesk::kit::trusted_roots {

// The embedded list alone, as concatenated PEM certificates.
std::string_view builtin_pem();

// What a TLS client should trust: the embedded list, then any authority added for tests.
std::string pem();

// Test-only: trust one more authority (PEM) in this process from now on. Nothing in the library
// or its exported interface calls this.
void add_for_tests(std::string pem_certificate);

}  // namespace vesk::kit::trusted_roots
