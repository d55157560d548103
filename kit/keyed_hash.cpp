/*
 * Computes a seeded SipHash over byte pieces. One process-wide context takes a random key on first
 * use, and each KeyedHasher duplicates it, feeds its own copy through bytes and reads the result
 * once with finish. The key differs from run to run, so a hash means nothing outside the process
 * that made it and must not be stored or sent.
 */
#include "kit/keyed_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kit/process/lasting.h"

namespace vesk::kit {
namespace {

constexpr std::size_t kOutput = 8;

void free_context(EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); }

// A SipHash context keyed once per process; each hash works on a copy.
class SeededMac {
 public:
  SeededMac() {
    std::array<unsigned char, 16> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("keyed hash: no key");
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac == nullptr) throw std::runtime_error("keyed hash: no SipHash");
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    std::size_t size = kOutput;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    const bool keyed = ctx_ != nullptr && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
    // The context has taken in the key by now, so the stack copy is wiped before the check below,
    // which covers the failing path too.
    OPENSSL_cleanse(key.data(), key.size());
    if (!keyed) throw std::runtime_error("keyed hash: SipHash refused its key");
  }
  ~SeededMac() { free_context(ctx_); }
  EVP_MAC_CTX* copy() const {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
    if (c == nullptr) throw std::bad_alloc();
    return c;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The first call makes the context, and the language lets only one thread do so. If the
// constructor throws, the static stays unset and the next call tries again.
const SeededMac& seeded() {
  static const SeededMac* const mac = make_lasting<SeededMac>();
  return *mac;
}

EVP_MAC_CTX* as_context(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

KeyedHasher::KeyedHasher() : ctx_(seeded().copy()) {}

KeyedHasher::~KeyedHasher() { free_context(as_context(ctx_)); }

void KeyedHasher::bytes(const void* data, std::size_t size) {
  if (size > 0) EVP_MAC_update(as_context(ctx_), static_cast<const unsigned char*>(data), size);
}

std::size_t KeyedHasher::finish() {
  std::array<unsigned char, kOutput> out{};
  std::size_t written = 0;
  if (EVP_MAC_final(as_context(ctx_), out.data(), &written, out.size()) != 1)
    throw std::runtime_error("keyed hash: SipHash failed");
  std::size_t h = 0;
  // Copies the smaller of the two sizes: all 8 bytes where size_t has 64 bits, the first 4 where
  // it has 32.
  std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
  return h;
}

std::size_t keyed_hash(std::string_view text) {
  KeyedHasher hasher;
  hasher.bytes(text.data(), text.size());
  return hasher.finish();
}

std::size_t keyed_hash_ascii_folded(std::string_view text) {
  KeyedHasher hasher;
  std::array<char, 64> chunk{};  // a fixed piece at a time: the key's length never sizes it
  // A text of 150 bytes goes in as pieces of 64, 64 and 22. SipHash sees one stream, so the cuts
  // do not alter the result, which equals keyed_hash of the lower-cased text.
  for (std::size_t at = 0; at < text.size(); at += chunk.size()) {
    const std::string_view piece = text.substr(at, chunk.size());
    std::transform(piece.begin(), piece.end(), chunk.begin(), lower_ascii);
    hasher.bytes(chunk.data(), piece.size());
  }
  return hasher.finish();
}

// Must fold exactly as keyed_hash_ascii_folded does, since keys that compare equal have to hash
// alike. Both use lower_ascii, which leaves bytes outside A to Z as they are.
bool EqualAsciiFolded::operator()(std::string_view a, std::string_view b) const {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace vesk::kit
