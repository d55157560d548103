#include "kit/net/trusted_roots.h"

#include <cstddef>
#include <mutex>

#include "kit/lasting.h"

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
}

}  // namespace vesk::kit::trusted_roots
