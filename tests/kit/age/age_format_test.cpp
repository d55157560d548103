// The header grammar, the header MAC and the STREAM payload.
#include <gtest/gtest.h>

#include <string>

#include "tests/kit/age/age_files.h"
#include "tests/support/error_detail.h"
#include "kit/age/header.h"
#include "kit/age/primitives.h"
#include "kit/age/stream.h"

namespace age = vesk::kit::age;
using agetest::Bytes;
using agetest::bytes_of;
using vesk::kit::KitError;

namespace {

// Exactly 16 bytes, the size of an age file key; a 32-byte key is refused with "bad file key".
const Bytes kFileKey = bytes_of("YELLOW SUBMARINE");
const std::string kVersion = "age-encryption.org/v1\n";


// Hands over the key without looking at the stanzas, so the MAC and payload tests need no real
// recipient. The key is captured by copy, because callers also pass temporaries.
age::Unwrapper key_is(const Bytes& key) {
  return [key](const std::vector<vesk::kit::AgeStanza>&) { return std::optional<age::SecretBytes>(age::SecretBytes(key)); };
}

// The outcome as text: the plaintext's bytes, or the error's display text.
std::string outcome(const std::function<Bytes()>& call) {
  try {
    const Bytes plaintext = call();
    // The prefixes keep a plaintext that happens to read like an error text from comparing equal
    // to that error.
    return "plaintext:" + std::string(plaintext.begin(), plaintext.end());
  } catch (const KitError& e) {
    return "error:" + e.display();
  }
}

// Opening in the file's own buffer and from a view of it must agree.
Bytes open_with_key(const Bytes& file) {
  // An owned buffer and a view select different overloads, and their results are compared as text
  // so that errors are compared too. The third call below then gives the caller the plaintext or
  // lets the error through.
  EXPECT_EQ(outcome([&] { return age::decrypt_with(Bytes(file), key_is(kFileKey)); }),
            outcome([&] { return age::decrypt_with(std::span<const std::uint8_t>(file), key_is(kFileKey)); }));
  return age::decrypt_with(std::span<const std::uint8_t>(file), key_is(kFileKey));
}

// Gives "-> test a" and a line of six base64 characters, 17 bytes with the newlines.
std::string one_stanza() { return agetest::stanza("test", {"a"}, bytes_of("body")); }

}  // namespace

TEST(AgeHeader, MalformedHeadersFailWithTheirText) {
  struct Case {
    const char* name;
    std::string file;
    const char* detail;
  };
  // A full line of 64 characters requires another body line, so the footer after it is read as
  // base64 and rejected.
  const std::string body64 = std::string(64, 'A');
  // The missing newlines count as truncation, and the other faults as a bad header or a foreign
  // file. In "AB" the two characters carry 12 bits, one byte and four spare bits; B leaves the
  // spare bits at 0001, and they must be zero.
  const Case cases[] = {
      {"empty file", "", "truncated age header"},
      {"version without newline", "age-encryption.org/v1", "truncated age header"},
      {"version with CR", "age-encryption.org/v1\r\n-> a\n\n--- x\n", "not an age file"},
      {"other version", "age-encryption.org/v2\n-> a\n\n--- x\n", "not an age file"},
      {"stanza line without space", kVersion + "->a\n\n--- x\n", "bad age header"},
      {"neither stanza nor footer", kVersion + "hello\n", "bad age header"},
      {"stanza line without newline", kVersion + "-> a", "truncated age header"},
      {"body without newline", kVersion + "-> a\nAAAA", "truncated age header"},
      {"body not base64", kVersion + "-> a\n!!!!\n--- x\n", "bad age header"},
      {"body with CR", kVersion + "-> a\nAAAA\r\n--- x\n", "bad age header"},
      {"non-zero trailing bits", kVersion + "-> a\nAB\n--- x\n", "bad age header"},
      {"footer read as a body line", kVersion + "-> a\n" + body64 + "\n--- x\n", "bad age header"},
      {"footer without newline", kVersion + "-> a\n\n--- x", "truncated age header"},
  };
  for (const auto& c : cases) {
    // stanzas() takes no key, so these errors come from the grammar alone.
    EXPECT_EQ(kestrin_test::age_error_detail([&] { age::stanzas(bytes_of(c.file)); }), c.detail) << c.name;
  }
}

TEST(AgeHeader, StanzaLinesSplitAtEverySpace) {
  // After "-> ", the first line splits into X, an empty word, y and z: the two spaces in a row
  // make the empty one. The second line has nothing after its space, which gives one empty word,
  // taken as the tag, and no arguments.
  const auto stanzas = age::stanzas(bytes_of(kVersion + "-> X  y z\n\n-> \n\n---\n"));
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(stanzas[0].tag, "X");
  EXPECT_EQ(stanzas[0].args, (std::vector<std::string>{"", "y", "z"}));
  EXPECT_EQ(stanzas[1].tag, "");
  EXPECT_TRUE(stanzas[1].args.empty());
}

TEST(AgeHeader, BodiesSpanLinesUntilAShortOne) {
  const Bytes body48(48, 0xAB);
  const Bytes body50(50, 0xCD);
  // 48 bytes encode to exactly 64 characters and need an empty closing line; 50 bytes encode to
  // 67, a full line and one of 3. The last stanza uses "=" padding, which is accepted although the
  // test's own writer leaves it out.
  const std::string text = kVersion + agetest::stanza("a", {}, body48) + agetest::stanza("b", {}, body50) +
                           "-> c\nAAAA\n" /* padded form */ + "-> d\nAA==\n---\n";
  const auto stanzas = age::stanzas(bytes_of(text));
  ASSERT_EQ(stanzas.size(), 4u);
  EXPECT_EQ(stanzas[0].body, body48);
  EXPECT_EQ(stanzas[1].body, body50);
  EXPECT_EQ(stanzas[2].body, Bytes(3, 0));
  EXPECT_EQ(stanzas[3].body, Bytes(1, 0));
  const std::string written = agetest::stanza("a", {}, body48);
  EXPECT_EQ(written.size(), std::string("-> a\n").size() + 64 + 2) << "one full line and an empty line";
}

TEST(AgeHeader, FooterOffsets) {
  const std::string text = kVersion + "-> a\n\n---   mac  \nPAYLOAD";
  const auto parsed = age::header(bytes_of(text));
  EXPECT_EQ(parsed.mac_text, "mac");
  // The end of the bytes that the MAC covers, just past the dashes. The spaces and the MAC text
  // lie outside it.
  EXPECT_EQ(parsed.mac_end, text.find("---") + 3);
  EXPECT_EQ(parsed.payload_start, text.find("PAYLOAD"));
}

TEST(AgeMac, FooterWithAnySpacingOpens) {
  const Bytes plaintext = bytes_of("hello");
  // seal() computes the same MAC for each separator, since the covered bytes stop at the dashes;
  // only the reader's trimming of the MAC text is exercised.
  for (const std::string separator : {" ", "", "   "}) {
    const Bytes file = agetest::seal(kVersion + one_stanza(), kFileKey, plaintext, separator);
    EXPECT_EQ(open_with_key(file), plaintext) << "separator '" << separator << "'";
  }
}

TEST(AgeMac, AnyChangedHeaderByteFailsTheMac) {
  const Bytes file = agetest::seal(kVersion + one_stanza(), kFileKey, bytes_of("hello"));
  const std::size_t dashes = std::string(file.begin(), file.end()).find("---");
  // Starts after the version line, where a changed byte would give "not an age file" instead, and
  // stops before the dashes.
  for (std::size_t i = kVersion.size(); i < dashes; ++i) {
    Bytes damaged = file;
    damaged[i] ^= 0x01;
    const std::string detail = kestrin_test::age_error_detail([&] { open_with_key(damaged); });
    // A flipped byte may also break the grammar; it must never open.
    EXPECT_TRUE(detail == "age header MAC mismatch" || detail == "bad age header") << i << ": " << detail;
  }
  Bytes body_changed = file;
  body_changed[kVersion.size() + 5] ^= 0x01;  // inside the stanza's body line, still base64
  EXPECT_EQ(kestrin_test::age_error_detail([&] { open_with_key(body_changed); }), "age header MAC mismatch");
}

TEST(AgeMac, StanzasReadEvenWhenTheMacIsDamaged) {
  std::string text(kVersion + one_stanza() + "--- bm90IGEgbWFj\n");
  const auto stanzas = age::stanzas(bytes_of(text));
  ASSERT_EQ(stanzas.size(), 1u);
  EXPECT_EQ(stanzas[0].tag, "test");
  // The MAC text is 12 base64 characters, 9 bytes instead of 32, and this must count as a mismatch
  // rather than a malformed header. The 32 bytes added give the payload its minimum length, so
  // truncation cannot be the cause.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { open_with_key(bytes_of(text + std::string(32, 'x'))); }), "age header MAC mismatch");
}

TEST(AgeStream, ChunkBoundaries) {
  // The sizes lie on and around the 65,536-byte chunk limit. 65,536 fills one final chunk, 65,537
  // needs a second chunk of one byte, and the last size makes three.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 2u * 65536u, 2u * 65536u + 100u}) {
    const Bytes plaintext = agetest::random_bytes(size);
    const Bytes file = agetest::seal(kVersion + one_stanza(), kFileKey, plaintext);
    EXPECT_EQ(open_with_key(file), plaintext) << size;
  }
}

TEST(AgeStream, DamagedPayloads) {
  const std::string header = kVersion + one_stanza();
  const Bytes plaintext = agetest::random_bytes(65536 + 17);
  const Bytes file = agetest::seal(header, kFileKey, plaintext);
  // Counts back from the end: the nonce, a full chunk with its tag, and a 17-byte chunk with its
  // tag, 65,601 bytes in all. The cuts and flips below are offsets from this point.
  const std::size_t payload = file.size() - (16 + 65536 + 16 + 17 + 16);
  struct Case {
    const char* name;
    Bytes file;
    const char* detail;
  };
  auto cut = [&](std::size_t keep) { return Bytes(file.begin(), file.begin() + static_cast<long>(keep)); };
  auto flip = [&](std::size_t at) {
    Bytes f = file;
    f[at] ^= 1;
    return f;
  };
  Bytes appended = file;
  appended.push_back(0);
  // The cut at 31 bytes is one short of a nonce and a tag, and the cut ending in 15 is one short
  // of a tag. When the last chunk is dropped, the first reaches the end of the file and is opened
  // as final, but it was sealed with the final flag at 0, so its tag does not match.
  const Case cases[] = {
      {"no payload", cut(payload), "truncated age payload"},
      {"nonce and part of a tag", cut(payload + 31), "truncated age payload"},
      {"last chunk shorter than a tag", cut(payload + 16 + 65552 + 15), "truncated age payload"},
      {"first chunk damaged", flip(payload + 20), "age authentication failed"},
      {"last chunk damaged", flip(file.size() - 1), "age authentication failed"},
      {"nonce damaged", flip(payload), "age authentication failed"},
      {"one byte appended", appended, "age authentication failed"},
      {"last chunk dropped (first not final)", cut(payload + 16 + 65552), "age authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrin_test::age_error_detail([&] { open_with_key(c.file); }), c.detail) << c.name;
}

TEST(AgeStream, NonceAndOneTagIsTheEmptyPlaintext) {
  const Bytes file = agetest::seal(kVersion + one_stanza(), kFileKey, {});
  const auto parsed = age::header(file);
  // An empty plaintext still carries a tag, so a payload of 32 bytes is the shortest valid one.
  EXPECT_EQ(file.size() - parsed.payload_start, 32u) << "16 nonce bytes and one tag";
  EXPECT_TRUE(open_with_key(file).empty());
}

TEST(AgeUnwrap, OutcomesOfTheUnwrapper) {
  const Bytes file = agetest::seal(kVersion + one_stanza(), kFileKey, bytes_of("x"));
  // An unwrapper that returns nothing means that no stanza matched. The checks below show that a
  // key of the wrong size has its own error, that an exception from the unwrapper passes through
  // unchanged, and that a foreign file is refused even when a key is on offer.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_with(file, [](const auto&) { return std::optional<age::SecretBytes>(); }); }),
            "wrong key for this file");
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_with(file, key_is(Bytes(32, 1))); }), "bad file key");
  EXPECT_EQ(kestrin_test::age_error_detail([&] {
              age::decrypt_with(file, [](const auto&) -> std::optional<age::SecretBytes> {
                throw KitError{KitError::Age{"from the unwrapper"}};
              });
            }),
            "from the unwrapper");
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_with(bytes_of("nope\n"), key_is(kFileKey)); }), "not an age file");
}

TEST(AgePrimitives, ShortCiphertext) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 0);
  // 15 bytes cannot hold a tag and fail on length. 16 bytes are a tag over an empty plaintext, so
  // they go on to authentication and fail there.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::chacha_poly_open(key, nonce, Bytes(15, 0)); }), "short ciphertext");
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::chacha_poly_open(key, nonce, Bytes(16, 0)); }), "age authentication failed");
}
