/*
 * Derives two direction keys from an X25519 agreement and seals and opens numbered frames with
 * them. app_channel converts the peer's point, agrees on a secret and expands it into the keys. A
 * channel takes a number under its counters' lock before it encrypts, and records a received
 * number only after decryption succeeds. counters_for hands out one Counters object per send key
 * in the process; app_channel does not use it, so numbers that must outlive a channel have to be
 * attached through with_counters.
 */
#include "src/rescue/e2e.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "kit/age/primitives.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/hmac.h"
#include "kit/crypto/random.h"
#include "kit/crypto/sha256.h"
#include "kit/files/folder.h"
#include "kit/ffi/fault.h"
#include "kit/json/json.h"
#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"
#include "kit/text/unicode.h"
#include "src/error.h"

namespace kestrin::rescue_e2e {
namespace {

using vesk::kit::json::Value;

[[noreturn]] void invalid(std::string detail) { throw KestrinError{KestrinError::InvalidInput{std::move(detail)}}; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn out(BN_new());
  if (!out) throw vesk::kit::ffi::Fault("openssl: bignum");
  return out;
}

// For the OpenSSL calls that answer 1 on success. Those that return a pointer or a length are
// checked where they are called.
void need(int ok) {
  if (ok != 1) throw vesk::kit::ffi::Fault("openssl: bignum arithmetic");
}

// p = 2^255 - 19.
const BIGNUM* field_prime() {
  // Built once and kept for the life of the process. If the conversion throws, the static stays
  // uninitialised and the next call tries again.
  static const BIGNUM* p = [] {
    BIGNUM* out = nullptr;
    if (BN_hex2bn(&out, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") == 0) {
      throw vesk::kit::ffi::Fault("openssl: bignum");
    }
    return out;
  }();
  return p;
}

}  // namespace

Key hex32(std::string_view text, std::string_view label) {
  std::string digits(vesk::kit::unicode::trim(text));
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // Both checks come before decoding, so from_hex gets exactly 64 lower-case digits and the copy
  // below fills all 32 bytes of the key without running past it.
  if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_lower_hex)) {
    invalid(std::string(label) + " is not 32 bytes of hex");
  }
  const std::vector<std::uint8_t> bytes = vesk::kit::crypto::from_hex(digits);
  Key out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> new_secret() { return vesk::kit::crypto::random_bytes(32); }

Key eph_to_x25519(std::string_view eph_hex) {
  Key y_bytes = hex32(eph_hex, "eph");
  // The top bit of an Ed25519 encoding is the sign of x, not part of y. A last byte of 0xe6
  // becomes 0x66; left in, the bit would make a valid y look larger than p.
  y_bytes[31] &= 0x7f;
  const vesk::kit::OpensslTurn openssl_turn;  // held until the numbers below are freed
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw vesk::kit::ffi::Fault("openssl: bignum context");
  const BIGNUM* p = field_prime();
  Bn y = bn();
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) {
    throw vesk::kit::ffi::Fault("openssl: bignum");
  }
  if (BN_cmp(y.get(), p) >= 0) invalid("eph is not a canonical point");
  // With y = 1 the denominator 1 - y is zero and has no inverse. As y is already known to be below
  // p, this is the one value for which that happens.
  if (BN_is_one(y.get())) invalid("eph is a degenerate point");
  Bn one = bn();
  need(BN_one(one.get()));
  Bn numerator = bn();
  Bn denominator = bn();
  // For the Ed25519 base point y is 4/5, so the numerator is 9/5 and the denominator 1/5, giving u
  // = 9, the X25519 base point.
  need(BN_mod_add(numerator.get(), one.get(), y.get(), p, ctx.get()));
  need(BN_mod_sub(denominator.get(), one.get(), y.get(), p, ctx.get()));
  Bn inverse = bn();
  if (BN_mod_inverse(inverse.get(), denominator.get(), p, ctx.get()) == nullptr) {
    throw vesk::kit::ffi::Fault("openssl: bignum inverse");
  }
  Bn u = bn();
  need(BN_mod_mul(u.get(), numerator.get(), inverse.get(), p, ctx.get()));
  Key out{};
  // Padding keeps the width fixed for small values: u = 9 becomes the byte 9 followed by 31 zero
  // bytes.
  if (BN_bn2lebinpad(u.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    throw vesk::kit::ffi::Fault("openssl: bignum encoding");
  }
  return out;
}

// Extracts with the salt as the HMAC key, then expands in a single round. One HMAC-SHA256 output
// is already the 32 bytes wanted, so the block counter stays at 1 and no earlier block is chained
// in. A longer output would need more rounds.
Key hkdf32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info) {
  Key prk = vesk::kit::crypto::hmac(salt, {ikm});
  static constexpr std::uint8_t kFirstBlock = 0x01;
  const auto* info_bytes = reinterpret_cast<const std::uint8_t*>(info.data());
  Key out = vesk::kit::crypto::hmac(prk, {std::span(info_bytes, info.size()), std::span(&kFirstBlock, 1)});
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

std::array<std::uint8_t, 12> nonce_of(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  // Byte i of n, counted from the lowest, lands at index 4 + i: n = 258 (0x0102) puts 0x02 at
  // index 4 and 0x01 at index 5, with zeros elsewhere.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// A null argument is replaced here, so counters_ is never null and the other methods use it
// without a check.
Channel::Channel(const Key& send_key, const Key& receive_key, std::shared_ptr<Counters> counters)
    : send_key_(send_key),
      receive_key_(receive_key),
      counters_(counters ? std::move(counters) : std::make_shared<Counters>()) {}

Channel::~Channel() {
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(receive_key_.data(), receive_key_.size());
}

std::string Channel::seal_frame(std::span<const std::uint8_t> plaintext) {
  const auto deadline = vesk::kit::Folder::lock_deadline();
  const std::unique_lock lock{counters_->lock, deadline};
  if (!lock.owns_lock()) held_by_another_process();  // only a call waiting for the file holds it that long
  // Without a kept file the next number is sent + 1, which at the maximum would wrap to 0 and
  // start repeating nonces under the same key. With one, next_send makes its own check for spent
  // numbers.
  if (!counters_->kept && counters_->sent == std::numeric_limits<std::uint64_t>::max()) {
    throw KestrinError{KestrinError::Other{"The sealed channel has used all its frame numbers."}};
  }
  const std::uint64_t n = counters_->kept ? counters_->kept->next_send(counters_->sent, deadline) : counters_->sent + 1;
  // Stored before encrypting, so a seal that throws leaves a gap instead of a number that could be
  // used again. The receiver accepts gaps, since it asks only for a higher number.
  counters_->sent = n;
  const auto sealed = vesk::kit::crypto::chacha20_poly1305_seal(send_key_, nonce_of(n), plaintext);
  std::string out = R"({"ct":")";
  out += vesk::kit::base64::encode(sealed);
  out += R"(","n":)";
  out += std::to_string(n);
  out += R"(,"type":"sealed"})";
  return out;
}

std::optional<std::vector<std::uint8_t>> Channel::open_frame(const Value& frame) {
  const Value* type = frame.find("type");
  if (type == nullptr || type->if_string() == nullptr || *type->if_string() != "sealed") return std::nullopt;
  const Value* n_member = frame.find("n");
  if (n_member == nullptr || !n_member->is_integer()) return std::nullopt;
  const std::optional<std::uint64_t> n = n_member->as_u64();
  if (!n) return std::nullopt;
  const auto deadline = vesk::kit::Folder::lock_deadline();
  const std::unique_lock lock{counters_->lock, deadline};
  if (!lock.owns_lock()) return std::nullopt;
  // Numbers need not be consecutive: after 5, frame 7 is accepted and a late 6 is then refused.
  // Frame 0 is always refused, because the counter starts at 0.
  if (*n <= counters_->last_received) return std::nullopt;
  const Value* ct = frame.find("ct");
  if (ct == nullptr || ct->if_string() == nullptr) return std::nullopt;
  const auto sealed = vesk::kit::base64::decode(*ct->if_string());
  if (!sealed) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> plaintext;
  // Passed as a callback so that the kept file can decrypt between comparing the number and
  // recording it, all under its own lock. A frame that fails authentication therefore uses up no
  // number.
  const auto decrypt = [&] {
    plaintext = vesk::kit::crypto::chacha20_poly1305_open(receive_key_, nonce_of(*n), *sealed);
    return plaintext.has_value();
  };
  const bool taken =
      counters_->kept ? counters_->kept->take_received(*n, counters_->last_received, decrypt, deadline) : decrypt();
  if (!taken) {
    // Decryption can succeed and recording the number still fail. The plaintext is then wiped and
    // withheld, since the frame could otherwise be taken again later.
    if (plaintext) OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return std::nullopt;
  }
  // Moved only for an authenticated frame; otherwise a forged one with a huge number would block
  // every genuine frame below it.
  counters_->last_received = *n;
  return plaintext;
}

std::string Channel::seal(std::string plaintext) {
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } const wipe{plaintext};  // also when the numbers cannot be kept and nothing is sealed
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  return seal_frame(std::span(bytes, plaintext.size()));
}

std::optional<std::vector<std::uint8_t>> Channel::open(const Value& frame) { return open_frame(frame); }

std::unique_ptr<Channel> app_channel(std::span<const std::uint8_t, 32> secret, std::string_view eph_hex,
                                     std::string_view grant_id_hex) {
  const Key u = eph_to_x25519(eph_hex);
  Key shared = vesk::kit::age::x25519(secret, u);
  if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
    invalid("end-to-end key is a low-order point");
  }
  struct Wipe {
    Key& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  };
  // From here an exception, such as hex32's for a bad grant id, still clears the secret. The
  // channel copies both direction keys, so wiping these locals on return does not affect it.
  const Wipe wipe_shared{shared};
  const Key grant_id = hex32(grant_id_hex, "grant id");
  // The grant id as salt gives each grant its own keys even for the same secret and eph. The
  // differing info texts keep the directions apart, so frame 1 sent and frame 1 received never
  // share a key and nonce.
  Key send_key = hkdf32(grant_id, shared, kAppToAgent);
  const Wipe wipe_send{send_key};
  Key receive_key = hkdf32(grant_id, shared, kAgentToApp);
  const Wipe wipe_receive{receive_key};
  return std::make_unique<Channel>(send_key, receive_key);
}

std::shared_ptr<Counters> counters_for(const Key& send_key, const std::filesystem::path& storage_dir) {
  if (storage_dir.empty()) {
    throw KestrinError{KestrinError::Io{"the sealed channel's numbers cannot be kept: no storage folder is given"}};
  }
  static std::mutex& table_lock = *new std::mutex;  // never freed, as the table it guards is kept
  static auto* const table =
      vesk::kit::make_lasting<std::map<std::array<std::uint8_t, 32>, std::shared_ptr<Counters>>>();
  // The table and the file name both use this digest, so neither shows the send key itself.
  const auto digest = vesk::kit::crypto::sha256(send_key);
  {
    std::lock_guard lock{table_lock};
    if (const auto found = table->find(digest); found != table->end() && found->second) return found->second;
  }
  // Opened outside the table's lock: its file's lock may wait on another process, and no other channel waits
  // for that. Two opens of one channel at once both open the file; the first in the table is kept.
  auto made = std::make_shared<Counters>();
  // If opening the file throws, nothing has been added to the table yet, so a later call starts
  // afresh.
  made->kept = std::make_shared<NumberFile>(numbers_folder(storage_dir), vesk::kit::crypto::to_hex(digest),
                                            earlier_numbers_folder());
  std::lock_guard lock{table_lock};
  auto& slot = (*table)[digest];
  // Another thread may have filled the slot while the file was being opened. Returning the slot,
  // not the object made here, keeps all callers on one lock and one pair of numbers.
  if (!slot) slot = made;
  return slot;
}

}  // namespace kestrin::rescue_e2e
