/*
 * Makes easy handles, giving out none whose version setting failed; the caller must clean up the
 * result.
 */
#include "kit/net/curl_handle.h"

namespace vesk::kit::net {

CURL* new_easy_handle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  if (curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) != CURLE_OK) {
    curl_easy_cleanup(easy);
    return nullptr;
  }
  return easy;
}

}  // namespace vesk::kit::net
