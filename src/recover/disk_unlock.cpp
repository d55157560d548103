/*
 * Decrypts a sealed disk key with the given identity, then trims and checks the text before
 * returning it. Each secret is wiped as soon as its last use is over, on the failing paths as
 * well.
 */
#include "src/recover/disk_unlock.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "kit/age/x25519.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "src/recover/recover_error.h"

namespace kestrin::recover::disk_unlock {
namespace {

constexpr std::size_t kMaxKeyChars = 512;

// OPENSSL_cleanse is used because an ordinary clear of memory that is about to be freed may be
// optimised away.
template <class Bytes>
void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool usable(std::string_view key) {
  // The range excludes spaces and control characters, so a line break inside the key makes it
  // unusable.
  return !key.empty() && key.size() <= kMaxKeyChars &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '!' && c <= '~'; });
}

}  // namespace

std::string open(std::vector<std::uint8_t> sealed, std::string identity) {
  std::vector<std::uint8_t> plain;
  try {
    plain = vesk::kit::age::decrypt(std::move(sealed), identity);
  } catch (const vesk::kit::KitError&) {
    wipe(identity);
    throw RecoverError::failure("That key does not open this server's disk key. Check it is the VESK recovery key.");
  }
  wipe(identity);
  std::string text = vesk::kit::utf8::lossy(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  wipe(plain);
  const std::string_view trimmed = vesk::kit::unicode::trim(text);
  const bool ok = usable(trimmed);
  // The trimmed view points into the text, so the key must be copied out before the text is wiped.
  std::string key = ok ? std::string(trimmed) : std::string();
  wipe(text);
  if (!ok) throw RecoverError::failure("The server sent a disk key that cannot be used.");
  return key;
}

}  // namespace kestrin::recover::disk_unlock
