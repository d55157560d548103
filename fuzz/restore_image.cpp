// The restore image feed's readers: the pointer and manifest (signed in the harness so the checks get past
// the signature to the JSON), the owner's co-signature event, and the download's Content-Range check. The
// first byte picks the reader.
#include <array>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "src/recover/restore_refresh.h"

namespace {

// A fixed seed makes the key pair the same in every run, so an input that fails once fails again.
// Each input's body is signed with it before a reader is picked; the pointer and manifest checks
// take the signature and public key, the other two readers do without. A RecoverError counts as a
// refusal, while any other exception escapes and ends the run.
constexpr std::array<std::uint8_t, 32> kSeed = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::string signature(std::span<const std::uint8_t> body) {
  return vesk::kit::base64::encode(vesk::kit::age::ed25519_sign(kSeed, body));
}

// The span borrows the string's storage: sig outlives its calls, and the temporary made from "{}"
// lasts until the verify_cosign call ends.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ri = kestrin::recover::restore_image;
  // Without a first byte there is no reader to pick, and size - 1 would wrap around to a huge
  // length.
  if (size == 0) return 0;
  static const std::string key = vesk::kit::base64::encode(vesk::kit::age::ed25519_public_key(kSeed));
  const auto body = kestrin_fuzz::bytes_of(data + 1, size - 1);
  const std::string sig = signature(body);
  try {
    switch (data[0] % 4) {
      case 0: {
        const auto p = ri::verify_pointer(body, bytes(sig), key);
        if (!ri::safe_name(p.image) || !ri::safe_name(p.manifest) || p.sha256.size() != 64) {
          kestrin_fuzz::broken("a checked pointer names only safe files and a 64-digit digest");
        }
        break;
      }
      case 1: {
        const kestrin::recover::RestorePointer pointer{"1", "restore.img", "m.json", std::string(64, 'a'), "", 0, {}};
        const auto p = ri::verify_manifest(pointer, body, bytes(sig), key, kestrin::recover::ImageArch::Amd64);
        if (p.bytes < 1 || p.bytes > ri::kMaxImageBytes) kestrin_fuzz::broken("a signed size is within 1 to 2^31");
        break;
      }
      case 2:
        ri::verify_cosign(body, bytes("{}"), std::string(64, 'a'));
        break;
      default:
        (void)ri::content_range_continues(kestrin_fuzz::text_of(data + 1, size - 1), 12345);
        break;
    }
  } catch (const kestrin::recover::RecoverError&) {
  }
  return 0;
}
