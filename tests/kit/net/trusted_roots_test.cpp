/*
 * Checks the built-in root list by counting its PEM headers, parsing it with OpenSSL, and
 * comparing it with the start of the full list.
 */
#include "kit/net/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace vesk::kit {
namespace {

int count_certificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  // Null comes at the end of the text or at the first block that fails to parse, so a broken
  // certificate makes the count fall short of the headers.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

TEST(TrustedRoots, EmbedsTheMozillaList) {
  const std::string_view builtin = trusted_roots::builtin_pem();
  std::size_t begins = 0;
  for (auto at = builtin.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = builtin.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++begins;
  }
  EXPECT_GT(begins, 100u);
  EXPECT_EQ(count_certificates(builtin), static_cast<int>(begins));  // every one parses
  EXPECT_EQ(trusted_roots::pem().substr(0, builtin.size()), builtin);
}

}  // namespace
}  // namespace vesk::kit
