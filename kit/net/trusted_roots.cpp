#include "kit/net/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::trusted_roots {
namespace detail {
extern const unsigned char builtin_pem_data[];
extern const std::size_t builtin_pem_size;
}  // namespace detail

namespace {
std::mutex& extra_mutex = *new std::mutex;  // never freed: every TLS request, on any thread, takes it
std::string& extra_authorities() {
  static std::string& extra = *make_lasting<std::string>();
  return extra;
}
std::size_t authorities_added = 0;  // under extra_mutex

// The one store, kept for the process's life (connections may hold it as it exits), with what it was parsed for.
struct Shared {
  std::mutex lock;
  X509_STORE* store = nullptr;
  std::size_t added = 0;
  unsigned long flags = 0;
};
Shared& shared = *new Shared;  // never freed, as every TLS request on any thread may ask for it
std::atomic<std::size_t> parsed{0};

X509_STORE* parse(std::string_view certificates, unsigned long flags) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(certificates.data(), static_cast<int>(certificates.size()));
  bool whole = store != nullptr && bio != nullptr && X509_STORE_set_flags(store, flags) == 1;
  while (whole) {
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    whole = X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
  }
  ERR_clear_error();  // the end of the text reads as a failed read: no error of ours for curl to report
  BIO_free(bio);
  if (!whole) {
    X509_STORE_free(store);
    return nullptr;
  }
  parsed.fetch_add(1);
  return store;
}
}  // namespace

std::string_view builtin_pem() {
  return {reinterpret_cast<const char*>(detail::builtin_pem_data), detail::builtin_pem_size};
}

std::string pem() {
  std::string all{builtin_pem()};
  std::lock_guard lock{extra_mutex};
  all += extra_authorities();
  return all;
}

void add_for_tests(std::string pem_certificate) {
  if (!pem_certificate.empty() && pem_certificate.back() != '\n') pem_certificate += '\n';
  std::lock_guard lock{extra_mutex};
  extra_authorities() += pem_certificate;
  ++authorities_added;
}

X509_STORE* shared_store(unsigned long verify_flags) {
  const OpensslTurn turn(OpensslTurn::Try{});  // the caller's, when it holds one
  if (!turn.held()) return nullptr;
  std::size_t now_added = 0;
  {
    std::lock_guard lock{extra_mutex};
    now_added = authorities_added;
  }
  std::lock_guard lock{shared.lock};
  if (shared.store == nullptr || shared.added != now_added || shared.flags != verify_flags) {
    X509_STORE* fresh = parse(pem(), verify_flags);
    if (fresh == nullptr) return nullptr;
    X509_STORE_free(shared.store);  // connections made with it keep their own reference
    shared.store = fresh;
    shared.added = now_added;
    shared.flags = verify_flags;
  }
  X509_STORE_up_ref(shared.store);
  return shared.store;
}

std::size_t stores_parsed() { return parsed.load(); }

}  // namespace vesk::kit::trusted_roots
