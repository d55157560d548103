/*
 * Adds one option to a context, keeping those already set; null is skipped.
 */
#include "kit/net/tls_plaintext.h"

namespace vesk::kit::net {

void cleanse_plaintext(SSL_CTX* context) {
  if (context != nullptr) SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
}

}  // namespace vesk::kit::net
