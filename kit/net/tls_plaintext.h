// Every TLS context the library makes zeroes the plaintext OpenSSL held for it: a record's read and write buffers
// are cleansed before OpenSSL frees or reuses them (SSL_OP_CLEANSE_PLAINTEXT), so that an answer carrying a token
// does not stay behind in a freed 16 KiB buffer (curl asks OpenSSL to release its buffers between records).
#pragma once

#include <openssl/ssl.h>

namespace vesk::kit::net {

// Sets the option on a context made here.
void cleanse_plaintext(SSL_CTX* context);

}  // namespace vesk::kit::net
