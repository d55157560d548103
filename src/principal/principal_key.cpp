/*
 * Turns whatever text a person pastes or scans into one checked 32-byte secp256k1 secret. parse
 * picks a reader by the look of the text; the nsec and hex readers end in check_secret, while all
 * forms made of words meet in nip06, which runs check_phrase, then seed, then derive. Going the
 * other way, new_phrase feeds random bytes to entropy_to_words, which packs bits through the same
 * PhraseBits as check_phrase. Bad input leaves as InvalidInput, failing machinery as Fault.
 * Buffers that take key material are put under a wipe guard before they are filled, and reserved
 * where they grow, since a reallocation would leave an unwiped copy.
 */
#include "src/principal/principal_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/crypto/secp256k1_context.h"
#include "kit/crypto/sha256.h"
#include "kit/crypto/wipe.h"
#include "kit/ffi/fault.h"
#include "kit/process/lasting.h"
#include "kit/nostr/bech32.h"
#include "kit/process/openssl_gate.h"
#include "kit/text/unicode.h"
#include "src/error.h"

namespace kestrin::principal_key {
namespace detail {
extern const char english_words[];
extern const std::size_t english_words_size;
}  // namespace detail

namespace {

namespace unicode = vesk::kit::unicode;

constexpr std::string_view kNothing = "Nothing to read.";
constexpr std::string_view kBadNsec = "That nsec is not valid.";
constexpr std::string_view kOutOfRange = "That key is out of range.";
constexpr std::string_view kBadSeedQr = "That SeedQR is not valid.";
constexpr std::string_view kNotAWord = " is not a recovery word.";
constexpr std::string_view kBadChecksum = "Those words do not check out: one is wrong or out of order.";
constexpr std::string_view kDerivationFailed = "Derivation failed; use another key.";
constexpr std::string_view kBadEntropy = "entropy must be 16, 20, 24, 28 or 32 bytes";
constexpr std::string_view kBadCount = "A recovery phrase has 12, 15, 18, 21 or 24 words.";
constexpr std::string_view kUnknown =
    "Not a key this app understands: scan the key card's QR, or paste an nsec or the recovery words.";

// The first three steps are hardened, so 44 becomes 0x8000002C and 1237 becomes 0x800004D5; the
// last two are plain and take derive's public-key branch.
constexpr std::uint32_t kNip06Path[] = {44 | kHardened, 1237 | kHardened, 0 | kHardened, 0, 0};

std::vector<std::string> load_words() {
  std::vector<std::string> list;
  std::string_view text(detail::english_words, detail::english_words_size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = unicode::trim(text.substr(0, end));
    if (!line.empty()) list.emplace_back(line);
    // npos + 1 wraps to 0, so without its own case a last line that lacks a newline would be read
    // again for ever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  // entropy_to_words and from_seed_qr index the list with numbers up to 2047 and no further check,
  // so the size has to be exact.
  if (list.size() != 2048)
    throw vesk::kit::ffi::Fault("the recovery word list holds " + std::to_string(list.size()) + " words");
  return list;
}

bool standard_count(std::size_t words) {
  return words == 12 || words == 15 || words == 18 || words == 21 || words == 24;
}

// The word's index, or -1.
int index_of(std::string_view word) {
  const auto& list = words();
  // The binary search is right only while the list stays in ascending byte order. A missing word
  // lands on a neighbour or on the end, hence the test for equality; the match is exact, so
  // callers pass lower case.
  const auto it =
      std::lower_bound(list.begin(), list.end(), word, [](const std::string& a, std::string_view b) { return a < b; });
  return it != list.end() && *it == word ? static_cast<int>(it - list.begin()) : -1;
}

std::string joined(const std::vector<std::string>& phrase) {
  std::string text;
  std::size_t size = 0;
  // One space is counted for each word, one more than is written, so the appends below stay within
  // the reserved room.
  for (const auto& word : phrase) size += word.size() + 1;
  text.reserve(size);  // grown once: the words are a key
  for (const auto& word : phrase) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  return text;
}

// Plain comparisons, so the bytes of a multi-byte character never match, whether char is signed or
// not.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walked in place, never copied into a list of characters: the words are a key.
bool all_alphabetic(std::string_view word) {
  for (std::size_t at = 0; at < word.size();) {
    const unicode::Char c = unicode::decode(word, at);
    if (!unicode::is_alphabetic(c.cp)) return false;
    at += c.len;
  }
  return true;
}

// Copies the bytes, so the result outlives the working buffers that the readers wipe on return.
ParsedKey keyed(std::span<const std::uint8_t> secret, std::string source) {
  return ParsedKey{std::vector<std::uint8_t>(secret.begin(), secret.end()), std::move(source)};
}

ParsedKey from_nsec(std::string_view lower) {
  vesk::kit::bech32::Decoded decoded;
  try {
    decoded = vesk::kit::bech32::decode(lower);
  } catch (const vesk::kit::KitError&) {
    throw invalid(std::string(kBadNsec));
  }
  const vesk::kit::crypto::WipeAtExit wipe_key(decoded.data);
  // In bech32 the last '1' is the separator, so a text that starts with "nsec1" may still carry
  // another prefix: "nsec1x1..." has the prefix "nsec1x". The prefix is therefore compared whole,
  // and the length checked with it.
  if (decoded.hrp != "nsec" || decoded.data.size() != 32) throw invalid(std::string(kBadNsec));
  check_secret(decoded.data);
  return keyed(decoded.data, "nsec");
}

ParsedKey from_hex(std::string_view lower) {
  std::vector<std::uint8_t> bytes;
  // Placed before the bytes arrive, so that the refusal of check_secret passes through it as well.
  const vesk::kit::crypto::WipeAtExit wipe_key(bytes);
  try {
    bytes = vesk::kit::crypto::from_hex(lower);
  } catch (const vesk::kit::KitError&) {
    throw invalid(std::string(kOutOfRange));
  }
  check_secret(bytes);
  return keyed(bytes, "hex");
}

// Takes four decimal digits for each word, as an index from zero: "0011" is 11 and picks the
// twelfth word, "2047" the last, and "2048" is refused. The caller must pass digits only and a
// multiple of four of them, because each group's four characters are read unchecked.
ParsedKey from_seed_qr(std::string_view digits) {
  std::vector<std::string> phrase;
  phrase.reserve(digits.size() / 4);
  const vesk::kit::crypto::WipeAtExit wipe_words(phrase);
  for (std::size_t at = 0; at < digits.size(); at += 4) {
    const std::string_view group = digits.substr(at, 4);
    const int index = (group[0] - '0') * 1000 + (group[1] - '0') * 100 + (group[2] - '0') * 10 + (group[3] - '0');
    if (index > 2047) throw invalid(std::string(kBadSeedQr));
    phrase.push_back(words()[static_cast<std::size_t>(index)]);
  }
  // The checksum is tested in nip06, so a code whose indexes are all in range can still be refused
  // there, with the checksum's sentence.
  return keyed(nip06(phrase), "seedqr");
}

// The raw QR bytes, one character per byte; none when a character lies above U+00FF (mend: such text is not a
// QR's bytes, and mapping it to "?" would make a fixed, guessable key).
std::optional<std::vector<std::uint8_t>> qr_bytes(std::string_view input) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(input.size());  // never grown: the bytes may be a key's entropy
  for (std::size_t at = 0; at < input.size();) {
    const unicode::Char c = unicode::decode(input, at);  // walked in place: the text may be a key
    if (c.cp > 0xFF) {
      vesk::kit::crypto::wipe(bytes);
      return std::nullopt;
    }
    // One character becomes one byte: U+00E9 takes two bytes in UTF-8 but gives the single byte
    // 0xE9, so the result is never longer than the room reserved.
    bytes.push_back(static_cast<std::uint8_t>(c.cp));
    at += c.len;
  }
  return bytes;
}

}  // namespace

KestrinError invalid(std::string sentence) { return KestrinError{KestrinError::InvalidInput{std::move(sentence)}}; }

const std::vector<std::string>& words() {
  // Built on the first call, while other threads calling at that moment wait. If load_words
  // throws, the static stays unset and the next call tries again.
  static const std::vector<std::string>& list = *vesk::kit::make_lasting<std::vector<std::string>>(load_words());
  return list;
}

void check_secret(std::span<const std::uint8_t> key) {
  // The length is tested first because secp256k1_ec_seckey_verify reads 32 bytes whatever the span
  // holds.
  if (key.size() != 32 || secp256k1_ec_seckey_verify(vesk::kit::crypto::secp256k1_context_get(), key.data()) != 1) {
    throw invalid(std::string(kOutOfRange));
  }
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
PhraseBits::~PhraseBits() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Bits are only OR-ed in, which relies on the array starting as zeros, and count must not exceed
// 8. With 11 bits already held, the byte 0xA0 and a count of 3 set bits 11 and 13, which adds 0x10
// and 0x04 to bytes[1].
void bits_of(PhraseBits& bits, std::uint8_t byte, int count) {
  for (int i = 0; i < count; ++i) {
    if (bits.count == bits.bytes.size() * 8) throw vesk::kit::ffi::Fault("a recovery phrase holds at most 264 bits");
    if (((byte >> (7 - i)) & 1) != 0) bits.bytes[bits.count / 8] |= static_cast<std::uint8_t>(0x80 >> (bits.count % 8));
    ++bits.count;
  }
}

namespace {

// Into the caller's array: a returned copy would leave a chain code in the stack frame.
void hmac512_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, Hmac512& out) {
  const vesk::kit::OpensslTurn openssl_turn;
  unsigned int length = 0;
  if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ==
          nullptr ||
      length != out.size()) {
    throw vesk::kit::ffi::Fault("HMAC-SHA512 failed");
  }
}

}  // namespace

// derive uses hmac512_into with an array it wipes itself; the value returned here is the caller's
// to clear.
Hmac512 hmac512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Hmac512 out{};
  hmac512_into(key, data, out);
  return out;
}

std::vector<std::string> entropy_to_words(std::span<const std::uint8_t> entropy) {
  const std::size_t size = entropy.size();
  if (size != 16 && size != 20 && size != 24 && size != 28 && size != 32) throw invalid(std::string(kBadEntropy));
  PhraseBits bits;
  for (std::uint8_t byte : entropy) bits_of(bits, byte, 8);
  vesk::kit::crypto::Digest digest = vesk::kit::crypto::sha256(entropy);
  const vesk::kit::crypto::WipeAtExit wipe_digest(digest);
  // One checksum bit goes with every 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, twelve
  // words, and 32 bytes give 256 + 8 = 264 bits, twenty-four words, which fill PhraseBits exactly.
  bits_of(bits, digest[0], static_cast<int>(size / 4));
  std::vector<std::string> phrase;
  phrase.reserve(bits.count / 11);  // never grown: the words are the key
  for (std::size_t at = 0; at + 11 <= bits.count; at += 11) {
    std::size_t index = 0;
    // Eleven bits, highest first, cannot exceed 2047, so the lookup needs no bounds check;
    // 00000000011 is 3 and picks the fourth word.
    for (std::size_t i = 0; i < 11; ++i) index = (index << 1) | (bits.at(at + i) ? 1u : 0u);
    phrase.push_back(words()[index]);
  }
  return phrase;
}

void check_phrase(const std::vector<std::string>& phrase) {
  if (!standard_count(phrase.size())) throw invalid(std::string(kBadCount));
  PhraseBits bits;
  for (std::size_t n = 0; n < phrase.size(); ++n) {
    const int index = index_of(phrase[n]);
    // Named by its place, never quoted: a near miss of a recovery word is most of that word.
    if (index < 0) throw invalid("Word " + std::to_string(n + 1) + std::string(kNotAWord));
    // bits_of reads from the top of a byte, so the 11-bit index goes in as its high eight bits and
    // then its low three moved up: 1029 goes in as 128 and 5 << 5 = 160.
    bits_of(bits, static_cast<std::uint8_t>(index >> 3), 8);
    bits_of(bits, static_cast<std::uint8_t>((index & 7) << 5), 3);
  }
  // The standard counts give whole bytes of entropy: 32 bits for every 3 words.
  const std::size_t checksum_bits = bits.count / 33;
  // Twelve words split 132 bits into 4 of checksum and 128 of entropy, twenty-four split 264 into
  // 8 and 256, so the first digest byte is enough for every accepted count.
  const std::size_t entropy_bits = bits.count - checksum_bits;
  vesk::kit::crypto::Digest digest =
      vesk::kit::crypto::sha256(std::span<const std::uint8_t>(bits.bytes.data(), entropy_bits / 8));
  const vesk::kit::crypto::WipeAtExit wipe_digest(digest);
  bool checks = true;
  for (std::size_t i = 0; i < checksum_bits; ++i) checks &= (((digest[0] >> (7 - i)) & 1) != 0) == bits.at(entropy_bits + i);
  if (!checks) throw invalid(std::string(kBadChecksum));
}

// Both texts are used byte for byte, so a change of case or spacing gives another seed. Nothing is
// checked here; nip06 does that first and joins the words with single spaces.
std::array<std::uint8_t, 64> seed(std::string_view phrase_text, std::string_view passphrase) {
  const std::string salt = "mnemonic" + std::string(passphrase);
  std::array<std::uint8_t, 64> out{};
  const vesk::kit::OpensslTurn openssl_turn;
  if (PKCS5_PBKDF2_HMAC(phrase_text.data(), static_cast<int>(phrase_text.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1) {
    throw vesk::kit::ffi::Fault("PBKDF2 failed");
  }
  return out;
}

// Walks down the path with key and chain as the current node. Each HMAC output in i has the key
// part in its left half and the next chain code in its right; an empty path yields the master key.
Secret derive(std::span<const std::uint8_t> seed, std::span<const std::uint32_t> path) {
  const auto* ctx = vesk::kit::crypto::secp256k1_context_get();
  constexpr std::string_view kMasterKey = "Bitcoin seed";
  Hmac512 i{};
  Secret key{};
  std::array<std::uint8_t, 32> chain{};
  // A child's HMAC input: the parent key (or its public key) and the index, never grown into another block.
  std::array<std::uint8_t, 37> data{};
  const vesk::kit::crypto::WipeAtExit wipe_steps(i, key, chain, data);
  hmac512_into({reinterpret_cast<const std::uint8_t*>(kMasterKey.data()), kMasterKey.size()}, seed, i);
  std::copy_n(i.begin(), 32, key.begin());
  std::copy_n(i.begin() + 32, 32, chain.begin());
  for (std::uint32_t index : path) {
    // The master key is still unchecked when the first step begins; zero or a value not below the
    // curve order ends the derivation.
    if (secp256k1_ec_seckey_verify(ctx, key.data()) != 1) throw invalid(std::string(kDerivationFailed));
    if (index & kHardened) {
      // Written at each hardened step, because a plain step before it would have left the public
      // key's 0x02 or 0x03 here.
      data[0] = 0;
      std::copy(key.begin(), key.end(), data.begin() + 1);
    } else {
      secp256k1_pubkey pubkey;
      // A compressed public key takes 33 bytes, the same room as the zero byte and private key of
      // the other branch, so the index starts at 33 in both.
      std::size_t length = 33;
      if (secp256k1_ec_pubkey_create(ctx, &pubkey, key.data()) != 1 ||
          secp256k1_ec_pubkey_serialize(ctx, data.data(), &length, &pubkey, SECP256K1_EC_COMPRESSED) != 1) {
        throw invalid(std::string(kDerivationFailed));
      }
    }
    // The index goes in with its highest byte first: 0x8000002C becomes 80 00 00 2C.
    for (std::size_t at = 33; at < data.size(); ++at) data[at] = static_cast<std::uint8_t>(index >> (8 * (36 - at)));
    hmac512_into(chain, data, i);
    // Adds IL modulo n; refuses IL >= n and a zero result.
    if (secp256k1_ec_seckey_tweak_add(ctx, key.data(), i.data()) != 1) throw invalid(std::string(kDerivationFailed));
    // The old chain code keyed the HMAC above, so it may be replaced only now.
    std::copy_n(i.begin() + 32, 32, chain.begin());
  }
  // With an empty path the loop does not run, and this is the master key's only check.
  if (secp256k1_ec_seckey_verify(ctx, key.data()) != 1) throw invalid(std::string(kDerivationFailed));
  // Returning key itself could make it one object with the result, which wipe_steps would then
  // clear on the way out; out is not under the guard.
  Secret out = key;
  return out;
}

Secret nip06(const std::vector<std::string>& phrase) {
  // Must come first: PBKDF2 accepts any text, so a mistyped phrase would quietly give a different
  // key.
  check_phrase(phrase);
  std::string text = joined(phrase);
  std::array<std::uint8_t, 64> bip39_seed{};
  const vesk::kit::crypto::WipeAtExit wipe_copies(text, bip39_seed);
  bip39_seed = seed(text, "");
  return derive(bip39_seed, kNip06Path);
}

std::vector<std::string> new_phrase() {
  std::array<std::uint8_t, 16> entropy{};
  const vesk::kit::crypto::WipeAtExit wipe_entropy(entropy);
  try {
    vesk::kit::crypto::random_fill(entropy);
  } catch (const std::exception& e) {
    throw vesk::kit::ffi::Fault(std::string("random source: ") + e.what());
  }
  return entropy_to_words(entropy);
}

ParsedKey parse(std::string_view input) {
  const std::string_view trimmed = unicode::trim(input);
  if (trimmed.empty()) throw invalid(std::string(kNothing));
  // Every copy of the key made on the way (case-folded, split into words, decoded) is wiped when parsing ends.
  std::string lower = unicode::to_lower(trimmed);
  std::vector<std::string> phrase;
  const vesk::kit::crypto::WipeAtExit wipe_copies(lower, phrase);
  if (lower.starts_with("nsec1")) return from_nsec(lower);
  if (trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), is_ascii_hex)) return from_hex(lower);
  // Four digits a word make 48 for twelve words and 96 for twenty-four; the other phrase lengths
  // are not read in this form.
  if ((trimmed.size() == 48 || trimmed.size() == 96) && std::all_of(trimmed.begin(), trimmed.end(), is_ascii_digit)) {
    return from_seed_qr(trimmed);
  }
  const auto words_of = unicode::split_white_space(lower);
  phrase.reserve(words_of.size());
  for (std::string_view word : words_of) phrase.emplace_back(word);
  // From here the choice is final: a wrong word or checksum throws out of nip06, and the raw-byte
  // form is not tried.
  if (standard_count(phrase.size()) && std::all_of(phrase.begin(), phrase.end(), all_alphabetic)) {
    return keyed(nip06(phrase), "words");
  }
  // Reads the untrimmed input, because a byte such as 0x20 or 0x0A at either end belongs to the
  // entropy, and trimming would leave 15 bytes of 16.
  std::optional<std::vector<std::uint8_t>> bytes = qr_bytes(input);
  // The move empties the vector but leaves the optional engaged, so bytes still tells below
  // whether the text could be read as bytes.
  std::vector<std::uint8_t> entropy = bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
  std::vector<std::string> entropy_words;
  const vesk::kit::crypto::WipeAtExit wipe_entropy(entropy, entropy_words);
  // At least one byte outside printable ASCII is required, so an ordinary 16-letter text is
  // refused and not turned into a key.
  if (bytes && (entropy.size() == 16 || entropy.size() == 32) &&
      std::any_of(entropy.begin(), entropy.end(), [](std::uint8_t b) { return b < 0x20 || b > 0x7E; })) {
    entropy_words = entropy_to_words(entropy);
    return keyed(nip06(entropy_words), "compact-seedqr");
  }
  throw invalid(std::string(kUnknown));
}

}  // namespace kestrin::principal_key
