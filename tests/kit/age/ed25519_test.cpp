// Ed25519: RFC 8032 vectors, and the strict rules (small-order key or R, s at or above the group order).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/error_detail.h"
#include "kit/age/ed25519.h"
#include "kit/age/exports.h"
#include "kit/crypto/hex.h"

namespace age = vesk::kit::age;
namespace ffi_io = vesk::kit::ffi_io;
using vesk::kit::KitError;
using vesk::kit::crypto::from_hex;
using vesk::kit::crypto::to_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every field is hex text: a 32-byte seed and public key, a message that may be empty, and a
// 64-byte signature, R followed by s. The digits stay in lower case because the test compares them
// with to_hex output as text.
struct Rfc8032 {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032 kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Encodes the curve's neutral point (x = 0, y = 1): y is stored little-endian, so only the first
// byte is set, and the top bit, the sign of x, stays 0.
Bytes identity_point() {
  Bytes p(32, 0);
  p[0] = 1;
  return p;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    const Bytes seed = from_hex(v.seed);
    const Bytes message = from_hex(v.message);
    EXPECT_EQ(to_hex(ffi_io::ed25519_public_key(seed)), v.public_key);
    EXPECT_EQ(to_hex(ffi_io::ed25519_sign(seed, message)), v.signature);
    EXPECT_TRUE(ffi_io::ed25519_verify(from_hex(v.public_key), message, from_hex(v.signature)));
    // One extra zero byte makes a different message even when the original is empty, so the
    // signature must stop matching.
    Bytes other = message;
    other.push_back(0);
    EXPECT_FALSE(ffi_io::ed25519_verify(from_hex(v.public_key), other, from_hex(v.signature)));
  }
}

TEST(Ed25519, SeedsMustBe32Bytes) {
  // Empty, one byte short and one byte long: signing and key derivation must both reject them with
  // the same text.
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_EQ(kestrin_test::kit_error_text([&] { ffi_io::ed25519_sign(Bytes(size, 1), {}); }), "invalid input: an ed25519 seed must be 32 bytes");
    EXPECT_EQ(kestrin_test::kit_error_text([&] { ffi_io::ed25519_public_key(Bytes(size, 1)); }),
              "invalid input: an ed25519 seed must be 32 bytes");
  }
  const Bytes seed(32, 7);
  const Bytes message = {'h', 'i'};
  EXPECT_EQ(ffi_io::ed25519_sign(seed, message), ffi_io::ed25519_sign(seed, message)) << "deterministic";
  EXPECT_TRUE(ffi_io::ed25519_verify(ffi_io::ed25519_public_key(seed), message, ffi_io::ed25519_sign(seed, message)));
}

TEST(Ed25519, StrictVerificationRefuses) {
  // This vector signs the empty message, so a row below with message {} that spoils only the key
  // or only the signature fails for the defect it names.
  const Rfc8032& v = kVectors[0];
  const Bytes key = from_hex(v.public_key);
  const Bytes sig = from_hex(v.signature);
  Bytes not_a_point(32, 0);  // y = 2: no x on the curve
  not_a_point[0] = 2;
  struct Case {
    const char* name;
    Bytes key;
    Bytes message;
    Bytes sig;
  };
  // With the neutral point as both key and R and s = 0, sB = R + kA holds for any message. In the
  // third row s is the vector's own plus the group order, which leaves sB unchanged: the lowest
  // byte 0x5f + 0xed = 0x14c gives 4c, and the top byte 0x0b + 0x10 gives 1b.
  const Case cases[] = {
      // Each of the next two verifies under the cofactorless equation; a lenient verifier accepts it.
      {"small-order key", identity_point(), {'x'}, [] { Bytes s = identity_point(); s.resize(64, 0); return s; }()},
      {"small-order R", key, {'s', 'm', 'a', 'l', 'l', ' ', 'R'},
       from_hex("010000000000000000000000000000000000000000000000000000000000000017b76c68cdf640492434979a90098e71524faef838e073346be3c4fcbe9df20a")},
      {"s plus the group order", key, {},
       from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b")},
      {"33-byte key", [&] { Bytes k = key; k.push_back(0); return k; }(), {}, sig},
      {"63-byte signature", key, {}, Bytes(sig.begin(), sig.end() - 1)},
      {"empty key and signature", {}, {}, {}},
      {"key of all ones bits", Bytes(32, 0xFF), {}, sig},
      {"key not on the curve", not_a_point, {}, sig},
  };
  // Wrong lengths must come back as false too; a thrown error would fail the test.
  for (const auto& c : cases) EXPECT_FALSE(age::ed25519_verify(c.key, c.message, c.sig)) << c.name;
}
