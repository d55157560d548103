#include "kit/net/curl_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "kit/net/tls_plaintext.h"
#include "kit/process/openssl_gate.h"
#include "kit/net/trusted_roots.h"

namespace vesk::kit::net {
namespace {

// What libcurl sets on the store it verifies with when it verifies the peer: issuers in the store are tried first,
// and a certificate of the store ends a chain even when it is not self-signed.
constexpr unsigned long kCurlVerifyFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// Called by libcurl inside the transfer (which holds the OpenSSL turn), before it sets up the context's own store:
// the peer's chain is verified with the shared store instead, which libcurl never sees and so never changes (the
// context's own store, given no roots, stays empty).
CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
  const OpensslTurn turn(OpensslTurn::Try{});  // the transfer's
  if (!turn.held()) return CURLE_ABORTED_BY_CALLBACK;
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  cleanse_plaintext(context);
  X509_STORE* roots = trusted_roots::shared_store(kCurlVerifyFlags);
  if (roots == nullptr || SSL_CTX_set0_verify_cert_store(context, roots) != 1) {
    X509_STORE_free(roots);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

void set_up_curl_tls(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
}

}  // namespace vesk::kit::net
