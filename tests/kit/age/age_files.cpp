/*
 * Builds age files with known contents and stands in for the programs and hardware that would open
 * them. The stanza writers wrap a file key for a recipient or passphrase, and seal() adds the MAC
 * footer and the encrypted payload; both must be given the same file key or the result cannot be
 * opened. Key derivation, HMAC, X25519 and base64 come from the kit under test, while
 * ChaCha20-Poly1305 sealing and scrypt call OpenSSL directly. encode() takes a second route
 * through a Python script, which reads a JSON plan and writes the finished file.
 */
#include "tests/kit/age/age_files.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "kit/age/primitives.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/nostr/bech32.h"
#include "tests/support/temp_folder.h"

namespace agetest {
namespace {

// Returns the ciphertext with its 16-byte tag appended, so a 16-byte file key becomes a 32-byte
// stanza body. The key must have 32 bytes, because OpenSSL reads that many from the pointer
// whatever the span's size.
Bytes seal_aead(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  // For an empty plaintext n stays 0 and the output is the tag alone.
  if (!plaintext.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  // Adds no bytes for this cipher, but it completes the tag, which can be fetched only afterwards.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A fixed nonce works for wrapping file keys because each wrap key is derived from a fresh random
// ephemeral key or salt and encrypts one message.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string b64(std::span<const std::uint8_t> bytes) { return vesk::kit::base64::encode_unpadded(bytes); }

// The body always ends with a line shorter than 64 characters, since that is how a reader finds
// its end. A 32-byte body gives one line of 43 characters; a 48-byte body gives exactly 64,
// followed by an empty line.
std::string stanza(const std::string& tag, const std::vector<std::string>& args, std::span<const std::uint8_t> body) {
  std::string text = "-> " + tag;
  for (const auto& a : args) text += " " + a;
  text += "\n";
  const std::string encoded = b64(body);
  for (std::size_t at = 0;; at += 64) {  // lines of 64, read in place: a long body costs its length, not its square
    const std::string line = encoded.substr(at, 64);
    text += line + "\n";
    // The test comes after the write, so the short or empty closing line is always written. It
    // also keeps at from passing the end of the text, where substr would throw.
    if (line.size() < 64) break;
  }
  return text;
}

// The header text must end with a newline, as the dashes are appended directly to it.
Bytes seal(const std::string& header_text, std::span<const std::uint8_t> file_key, std::span<const std::uint8_t> plaintext,
           const std::string& mac_separator) {
  namespace age = vesk::kit::age;
  // The MAC covers everything up to and including the dashes, but not the separator. That lets
  // tests vary the separator and still have a matching MAC.
  const std::string up_to_dashes = header_text + "---";
  const auto mac_key = age::hkdf32(file_key, {}, "header");
  const auto mac = age::hmac_sha256(mac_key.span(), bytes_of(up_to_dashes));
  Bytes file = bytes_of(up_to_dashes + mac_separator + b64(mac) + "\n");
  const Bytes nonce = random_bytes(16);
  file.insert(file.end(), nonce.begin(), nonce.end());
  // The random nonce is the salt of the payload key, so changing a byte of it changes the key for
  // every chunk.
  const auto payload_key = age::hkdf32(file_key, nonce, "payload");
  std::size_t offset = 0;
  // The loop ends after the final chunk is written, not before, so an empty plaintext still gives
  // one chunk holding only a tag. A plaintext of 131,072 bytes gives two full chunks, the second
  // marked final, with no empty chunk behind it.
  for (std::uint64_t counter = 0;; ++counter) {
    const std::size_t size = std::min<std::size_t>(65536, plaintext.size() - offset);
    const bool final = offset + size == plaintext.size();
    std::array<std::uint8_t, 12> chunk_nonce{};
    // Writes the counter big-endian into bytes 3 to 10; bytes 0 to 2 stay zero and byte 11 is the
    // final flag. Chunk 1 sets byte 10 to 1, and chunk 256 sets byte 9 to 1 and byte 10 to 0.
    for (int i = 0; i < 8; ++i) chunk_nonce[3 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    chunk_nonce[11] = final ? 1 : 0;
    const Bytes sealed = seal_aead(payload_key.span(), chunk_nonce, plaintext.subspan(offset, size));
    file.insert(file.end(), sealed.begin(), sealed.end());
    offset += size;
    if (final) break;
  }
  return file;
}

// The recipient key must have 32 bytes, because the fixed-size span is made from its pointer
// without a length check. The base point of X25519 is the number 9 in little-endian form, hence
// base[0].
std::string x25519_stanza(std::span<const std::uint8_t> file_key, std::span<const std::uint8_t> recipient_public) {
  namespace age = vesk::kit::age;
  const Bytes ephemeral = random_bytes(32);
  age::Key32 base{};
  base[0] = 9;
  const auto share = age::x25519(std::span<const std::uint8_t, 32>(ephemeral.data(), 32), base);
  const auto shared = age::x25519(std::span<const std::uint8_t, 32>(ephemeral.data(), 32),
                                  std::span<const std::uint8_t, 32>(recipient_public.data(), 32));
  // The order is share, then recipient. The opening side must build the same salt, or it derives
  // another wrap key.
  Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), recipient_public.begin(), recipient_public.end());
  const auto wrap_key = age::hkdf32(shared, salt, "age-encryption.org/v1/X25519");
  return stanza("X25519", {b64(share)}, seal_aead(wrap_key.span(), kZeroNonce, file_key));
}

// log2_n sets the work that is done, while log2_text is what the stanza says. They are separate so
// that a test can write the number in an unusual form or give a false one.
std::string scrypt_stanza(std::span<const std::uint8_t> file_key, const std::string& passphrase, unsigned log2_n,
                          const std::string& log2_text) {
  const Bytes salt = random_bytes(16);
  Bytes full_salt = bytes_of("age-encryption.org/v1/scrypt");
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  std::array<std::uint8_t, 32> key{};
  const std::uint64_t n = std::uint64_t{1} << log2_n;
  // The memory limit grows with n, as a fixed one would refuse large work factors. For log2_n 10,
  // scrypt's table needs 128 * 8 * 1024 bytes, or 1 MiB, and the limit is about 9 MiB.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), full_salt.data(), full_salt.size(), n, 8, 1,
                     1024 * 8 * (n + 2) + (1 << 20), key.data(), key.size()) != 1)
    throw std::runtime_error("scrypt");
  return stanza("scrypt", {b64(salt), log2_text}, seal_aead(key, kZeroNonce, file_key));
}

Bytes read_file(const std::filesystem::path& path) {
  if (!std::ifstream(path, std::ios::binary)) throw std::runtime_error("cannot read " + path.string());
  const std::string bytes = testing_support::slurp(path);
  return Bytes(bytes.begin(), bytes.end());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, std::string_view text) { write_file(path, bytes_of(text)); }

// Captures standard output only; error output goes wherever the test's own goes. The status is -1
// when the command did not exit normally, for instance after a signal.
Run run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen: " + command);
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // Called after the output is read to its end: closing the pipe earlier could stop the child with
  // SIGPIPE and change its status.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Makes one shell word. Nothing can be escaped inside single quotes, so each quote closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::filesystem::path peers_dir() { return std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests" / "peers"; }

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  if (size > 0 && RAND_bytes(out.data(), static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

SoftSlot::SoftSlot() : key_(EVP_EC_gen("P-256")) {
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point_.data(),
                                  point_.size(), &length);
  // An uncompressed P-256 point is a format byte and two 32-byte coordinates, 65 bytes in all.
  // length stays 0 if the export fails, so this check covers that as well as a point in another
  // form.
  if (length != 65) throw std::runtime_error("P-256 key");
}

SoftSlot::~SoftSlot() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Counts the call before anything can throw, so a rejected peer point is counted too.
Bytes SoftSlot::ecdh(std::span<const std::uint8_t> peer_point) {
  ++calls;
  EVP_PKEY* own = static_cast<EVP_PKEY*>(key_);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(EVP_PKEY_new(), EVP_PKEY_free);
  // The peer key needs the curve set before it can take an encoded point.
  EVP_PKEY_copy_parameters(peer.get(), own);
  if (EVP_PKEY_set1_encoded_public_key(peer.get(), peer_point.data(), peer_point.size()) != 1)
    throw std::runtime_error("peer point");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
  Bytes secret(32);
  std::size_t length = secret.size();
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
  // The raw secret is the shared point's x coordinate, 32 bytes on P-256; no key derivation is
  // applied here.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) throw std::runtime_error("derive");
  return secret;
}

// The plaintext and file key travel as hex and need no JSON escaping, but stanzas_json is inserted
// as it stands and must be a comma-separated list of objects. Repeated calls may share a folder:
// each overwrites plan.json and out.age, and the result is returned as bytes.
Bytes encode(const TempDir& dir, const Bytes& plaintext, const std::string& stanzas_json,
             const std::string& file_key_hex) {
  const auto plan = dir / "plan.json";
  write_file(plan, "{\"plaintext_hex\":\"" + vesk::kit::crypto::to_hex(plaintext) + "\",\"file_key_hex\":\"" +
                       file_key_hex + "\",\"stanzas\":[" + stanzas_json + "]}");
  const auto out = dir / "out.age";
  const auto made = run("/usr/bin/python3 " + quote((peers_dir() / "age_encode.py").string()) + " " +
                        quote(plan.string()) + " " + quote(out.string()));
  if (made.status != 0) throw std::runtime_error("age_encode.py failed");
  return read_file(out);
}

std::string piv_for(const SoftSlot& slot) {
  return "{\"type\":\"piv-p256\",\"recipient_hex\":\"" + vesk::kit::crypto::to_hex(slot.point()) + "\"}";
}

const Bytes& FakePlugin::file_key() {
  static const Bytes key = bytes_of("0123456789ABCDEF");
  return key;
}

// The environment variables are how a child process learns the two paths. They belong to the whole
// process, so two of these objects alive at once would share the later one's paths.
FakePlugin::FakePlugin() : identity(vesk::kit::bech32::encode("age-plugin-fake-", Bytes{1, 2, 3, 4, 5})) {
  for (char& c : identity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  setenv("FAKE_PLUGIN_TRANSCRIPT", (dir / "transcript.jsonl").c_str(), 1);
  setenv("FAKE_PLUGIN_SCRIPT", (dir / "script.json").c_str(), 1);
}

FakePlugin::~FakePlugin() {
  unsetenv("FAKE_PLUGIN_TRANSCRIPT");
  unsetenv("FAKE_PLUGIN_SCRIPT");
}

void FakePlugin::script(const std::string& json) { write_file(dir / "script.json", json); }

// Throws if the transcript does not exist, for instance when the plugin has not been run.
std::string FakePlugin::transcript() {
  const Bytes t = read_file(dir / "transcript.jsonl");
  return std::string(t.begin(), t.end());
}

// The X25519 stanza holds 32 zero bytes instead of a wrapped key, so the file key can be had only
// from the "fake" stanza.
Bytes FakePlugin::file(const Bytes& plaintext) {
  return seal("age-encryption.org/v1\n" + stanza("fake", {"abc"}, file_key()) +
                  stanza("X25519", {"c2hhcmU"}, Bytes(32, 0)),
              file_key(), plaintext);
}

}  // namespace agetest
