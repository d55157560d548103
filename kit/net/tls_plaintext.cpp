#include "kit/net/tls_plaintext.h"

namespace vesk::kit::net {
namespace {

CURLcode on_ssl_context(CURL*, void* context, void*) {
  cleanse_plaintext(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

}  // namespace

void cleanse_plaintext(SSL_CTX* context) {
  if (context != nullptr) SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
}

void cleanse_curl_plaintext(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context); }

}  // namespace vesk::kit::net
