// X25519 identities and passphrases, against files made by the age command and by the npm age-encryption package.
#include <gtest/gtest.h>

#include <string>

#include "tests/kit/age/age_files.h"
#include "tests/support/error_detail.h"
#include "kit/age/header.h"
#include "kit/age/scrypt.h"
#include "kit/age/x25519.h"

namespace age = vesk::kit::age;
using agetest::Bytes;
using agetest::bytes_of;
using agetest::quote;
using vesk::kit::KitError;

namespace {


// Runs age decryption with X25519 identities and with passphrases over two kinds of input. Some
// files are sealed by outside programs, the age command and a Node script, which proves the
// formats agree. Others are assembled stanza by stanza, so one detail at a time can be wrong.
// Hand-made headers start with kVersion and go through agetest::seal with a fixed 16-byte file
// key, and the exact error text then shows which check refused the file. The AgeX25519 tests share
// two key pairs and one directory, while tests that need files outside that fixture make their own
// directory.
struct KeyPair {
  std::string identity;
  std::string recipient;
};

// Gets a fresh pair from age-keygen by cutting both keys out of the file it writes. The name must
// be unused in the directory, because age-keygen does not overwrite an existing file.
KeyPair keygen(const agetest::TempDir& dir, const std::string& name) {
  const auto path = dir / name;
  const auto made = agetest::run("age-keygen -o " + quote(path.string()) + " 2>/dev/null");
  if (made.status != 0) throw std::runtime_error("age-keygen failed");
  const Bytes text = agetest::read_file(path);
  const std::string s(text.begin(), text.end());
  // The secret key starts at its own prefix, but the public key follows a 14-character label,
  // hence the 14 added to the start and taken off the length. Both run up to their line's newline.
  const auto pk = s.find("# public key: ");
  const auto sk = s.find("AGE-SECRET-KEY-1");
  return {s.substr(sk, s.find('\n', sk) - sk), s.substr(pk + 14, s.find('\n', pk) - pk - 14)};
}

// Encrypts with the age command to the given recipients.
Bytes age_encrypt(const agetest::TempDir& dir, const Bytes& plaintext, const std::vector<std::string>& recipients) {
  // Uses the fixed names plain and sealed.age, so a second call in the same directory replaces the
  // first call's files. The returned bytes are a copy and stay valid.
  agetest::write_file(dir / "plain", plaintext);
  std::string command = "age -e -o " + quote((dir / "sealed.age").string());
  for (const auto& r : recipients) command += " -r " + r;
  command += " " + quote((dir / "plain").string());
  if (agetest::run(command).status != 0) throw std::runtime_error("age -e failed");
  return agetest::read_file(dir / "sealed.age");
}

// Computes the recipient's raw 32 bytes from the secret, where keygen's recipient is Bech32 text.
// The hand-made stanzas need the raw form.
Bytes public_key_of(const std::string& identity) {
  const auto secret = age::parse_identity(identity);
  age::Key32 base{};
  // The X25519 base point is the u-coordinate 9 in little-endian order, so the 9 goes into the
  // first byte and the rest stay zero.
  base[0] = 9;
  const auto pub = age::x25519(std::span<const std::uint8_t, 32>(secret.data(), 32), base);
  return Bytes(pub.begin(), pub.end());
}

const std::string kVersion = "age-encryption.org/v1\n";

}  // namespace

// Makes its keys once per suite, since each pair costs a run of age-keygen. Tests must treat the
// pairs as read-only.
class AgeX25519 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist first, because both keygen calls write into it.
    dir_ = new agetest::TempDir();
    mine_ = new KeyPair(keygen(*dir_, "mine.txt"));
    other_ = new KeyPair(keygen(*dir_, "other.txt"));
  }
  static void TearDownTestSuite() {
    delete mine_;
    delete other_;
    delete dir_;
  }
  static agetest::TempDir* dir_;
  static KeyPair* mine_;
  static KeyPair* other_;
};
agetest::TempDir* AgeX25519::dir_ = nullptr;
KeyPair* AgeX25519::mine_ = nullptr;
KeyPair* AgeX25519::other_ = nullptr;

TEST_F(AgeX25519, FilesFromTheAgeCommandOpen) {
  // age encrypts in 64 KiB chunks, and the sizes sit on the edges: an empty payload, one byte,
  // exactly one chunk, one byte into a second, and 48 full chunks plus 7 bytes.
  for (std::size_t size : {0u, 1u, 65536u, 65537u, 3u * 1024u * 1024u + 7u}) {
    const Bytes plaintext = agetest::random_bytes(size);
    const Bytes file = age_encrypt(*dir_, plaintext, {mine_->recipient});
    EXPECT_EQ(age::decrypt(file, mine_->identity), plaintext) << size;
  }
}

TEST_F(AgeX25519, SeveralRecipientsAndWrongKeys) {
  const Bytes plaintext = bytes_of("for two");
  // The order matters: with other_ first, mine_ can open the file only if a stanza that does not
  // fit lets the search go on.
  const Bytes both = age_encrypt(*dir_, plaintext, {other_->recipient, mine_->recipient});
  EXPECT_EQ(age::decrypt(both, mine_->identity), plaintext) << "the second stanza opens after the first fails";
  EXPECT_EQ(age::decrypt(both, other_->identity), plaintext);

  const Bytes theirs = age_encrypt(*dir_, plaintext, {other_->recipient});
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(theirs, mine_->identity); }), "wrong key for this file");
}

TEST_F(AgeX25519, IdentityForms) {
  const Bytes plaintext = bytes_of("forms");
  const Bytes file = age_encrypt(*dir_, plaintext, {mine_->recipient});
  std::string lower = mine_->identity;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values. Bech32 allows all upper or all lower case, so the lowered key is still valid.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(age::decrypt(file, lower), plaintext);
  // Whitespace around a pasted key, newlines included, must be ignored.
  EXPECT_EQ(age::decrypt(file, "\n  " + mine_->identity + " \n"), plaintext);

  std::string bad_checksum = mine_->identity;
  // Swaps the last character for a different one that is still in the Bech32 alphabet, so it is
  // the checksum that fails and not the character check. A key ending in Q gets P, and any other
  // ending gets Q.
  bad_checksum.back() = bad_checksum.back() == 'Q' ? 'P' : 'Q';
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(file, bad_checksum); }), "not an age secret key");
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(file, "AGE-SECRET-KEY-1"); }), "not an age secret key");
  // A recipient is well-formed Bech32 with a valid checksum, so this is refused for its prefix.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(file, mine_->recipient); }), "not an age secret key");
}

TEST_F(AgeX25519, StanzaSelection) {
  const Bytes file_key = bytes_of("0123456789abcdef");
  const Bytes mine = public_key_of(mine_->identity);
  const Bytes plaintext = bytes_of("selected");

  // A zero share (shared secret all zero), a share of the wrong size, a stanza with two arguments and
  // one with a short body are all passed over; the last stanza opens.
  const std::string header = kVersion + agetest::stanza("X25519", {agetest::b64(Bytes(32, 0))}, Bytes(32, 0)) +
                             agetest::stanza("X25519", {agetest::b64(Bytes(31, 9))}, Bytes(32, 0)) +
                             agetest::stanza("X25519", {"a", "b"}, Bytes(32, 0)) +
                             agetest::stanza("X25519", {agetest::b64(Bytes(32, 9))}, Bytes(31, 0)) +
                             agetest::x25519_stanza(file_key, mine);
  // Opening proves that none of the four unusable stanzas ends the search. An error thrown for any
  // of them would hide the good one behind it.
  EXPECT_EQ(age::decrypt(agetest::seal(header, file_key, plaintext), mine_->identity), plaintext);

  // With no usable X25519 stanza the message differs from "wrong key for this file", which means
  // such stanzas were there but none opened.
  const Bytes only_scrypt =
      agetest::seal(kVersion + agetest::scrypt_stanza(file_key, "pw", 10, "10"), file_key, plaintext);
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(only_scrypt, mine_->identity); }), "this file is not locked to an X25519 key");
  // An X25519 stanza with two arguments does not count as one, so this file is reported like one
  // that holds only scrypt.
  const Bytes wrong_arity = agetest::seal(kVersion + agetest::stanza("X25519", {"a", "b"}, Bytes(32, 0)), file_key, plaintext);
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(wrong_arity, mine_->identity); }), "this file is not locked to an X25519 key");
  // Both inputs are bad here: the header breaks off and "junk" is no identity. The message shows
  // which is checked first.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt(bytes_of("age-encryption.org/v1\n-> X25519"), "junk"); }),
            "truncated age header")
      << "header failures come before identity failures";
}

TEST(AgePassphrase, FileFromTheNpmPackageAtWorkFactor18) {
  agetest::TempDir dir;
  const Bytes plaintext = bytes_of("passphrase-locked");
  agetest::write_file(dir / "plain", plaintext);
  // The passphrase contains spaces, so it is quoted for the shell. The 18 is the base-2 logarithm
  // of scrypt's cost, 2^18 = 262,144.
  const auto made = agetest::run("node " + quote((agetest::peers_dir() / "age-passphrase.mjs").string()) +
                                 " 'correct horse battery' 18 " + quote((dir / "plain").string()) + " " +
                                 quote((dir / "sealed.age").string()));
  // This must be an ASSERT, since without the script's output there is no sealed.age for the lines
  // below to read.
  ASSERT_EQ(made.status, 0) << "npm ci in tests/peers must have run";
  const Bytes file = agetest::read_file(dir / "sealed.age");
  // Argument 0 of a scrypt stanza is the salt and argument 1 the work factor, so this confirms
  // that the file really tests 18.
  EXPECT_EQ(age::stanzas(file).at(0).args.at(1), "18");
  EXPECT_EQ(age::decrypt_passphrase(file, "correct horse battery"), plaintext);
  // The trailing space counts: a passphrase is used exactly as given, unlike an identity, which is
  // trimmed.
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_passphrase(file, "correct horse battery "); }), "wrong key for this file");
}

TEST(AgePassphrase, WorkFactorArgument) {
  const Bytes file_key = bytes_of("0123456789abcdef");
  const Bytes plaintext = bytes_of("wf");
  struct Case {
    const char* written;
    const char* detail;  // nullptr: opens
  };
  // Only the written text varies; the key is wrapped at work factor 10 each time, so "10" and
  // "+10" open. Zero, a leading zero, a minus sign and stray characters make the stanza bad. So
  // does 256, while 255 is read as a number and then refused as too costly. Since 18 opens in the
  // test above and 23 does not, the limit lies between them.
  const Case cases[] = {
      {"10", nullptr},
      {"+10", nullptr},
      {"010", "bad scrypt stanza"},
      {"-10", "bad scrypt stanza"},
      {"0", "bad scrypt stanza"},
      {"+0", "bad scrypt stanza"},
      {"", "bad scrypt stanza"},
      {"+", "bad scrypt stanza"},
      {"1a", "bad scrypt stanza"},
      {"0x10", "bad scrypt stanza"},
      {"256", "bad scrypt stanza"},
      {"23", "scrypt work factor 2^23 is too large"},
      {"255", "scrypt work factor 2^255 is too large"},
  };
  for (const auto& c : cases) {
    const Bytes file = agetest::seal(kVersion + agetest::scrypt_stanza(file_key, "pw", 10, c.written), file_key, plaintext);
    if (c.detail == nullptr) {
      EXPECT_EQ(age::decrypt_passphrase(file, "pw"), plaintext) << c.written;
    } else {
      EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_passphrase(file, "pw"); }), c.detail) << c.written;
    }
  }
}

TEST(AgePassphrase, StanzaShape) {
  const Bytes file_key = bytes_of("0123456789abcdef");
  const Bytes plaintext = bytes_of("shape");
  const std::string scrypt = agetest::scrypt_stanza(file_key, "pw", 10, "10");
  // Random bytes serve as the recipient because nobody has to open this stanza; it only has to be
  // present.
  const Bytes recipient = agetest::random_bytes(32);
  struct Case {
    const char* name;
    std::string header;
    const char* detail;
  };
  // Each row but the last breaks one rule: a scrypt stanza must stand alone, with two arguments, a
  // 16-byte salt and a 32-byte body. The last row is well formed, so it gets as far as unwrapping
  // and fails there with a different message.
  const Case cases[] = {
      {"no scrypt stanza", kVersion + agetest::x25519_stanza(file_key, recipient), "this file is not locked to a passphrase"},
      {"with an X25519 stanza", kVersion + scrypt + agetest::x25519_stanza(file_key, recipient), "bad scrypt stanza"},
      {"two scrypt stanzas", kVersion + scrypt + scrypt, "bad scrypt stanza"},
      {"one argument", kVersion + agetest::stanza("scrypt", {agetest::b64(Bytes(16, 1))}, Bytes(32, 0)), "bad scrypt stanza"},
      {"short salt", kVersion + agetest::stanza("scrypt", {agetest::b64(Bytes(15, 1)), "10"}, Bytes(32, 0)), "bad scrypt stanza"},
      {"short body", kVersion + agetest::stanza("scrypt", {agetest::b64(Bytes(16, 1)), "10"}, Bytes(31, 0)), "bad scrypt stanza"},
      {"wrong passphrase", kVersion + agetest::scrypt_stanza(file_key, "other", 10, "10"), "wrong key for this file"},
  };
  for (const auto& c : cases) {
    const Bytes file = agetest::seal(c.header, file_key, plaintext);
    EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_passphrase(file, "pw"); }), c.detail) << c.name;
  }
}

TEST(AgePassphrase, MixedFileStillOpensWithTheX25519Identity) {
  agetest::TempDir dir;
  const KeyPair pair = keygen(dir, "k.txt");
  const Bytes file_key = bytes_of("0123456789abcdef");
  // The two ways in treat the same header differently. A passphrase insists that scrypt is the
  // only stanza, while an identity passes over the scrypt stanza and opens the X25519 one behind
  // it.
  const std::string header = kVersion + agetest::scrypt_stanza(file_key, "pw", 10, "10") +
                             agetest::x25519_stanza(file_key, public_key_of(pair.identity));
  const Bytes file = agetest::seal(header, file_key, bytes_of("mixed"));
  EXPECT_EQ(kestrin_test::age_error_detail([&] { age::decrypt_passphrase(file, "pw"); }), "bad scrypt stanza");
  EXPECT_EQ(age::decrypt(file, pair.identity), bytes_of("mixed"));
}

TEST(AgeFindIdentity, PicksTheFirstIdentityOutOfText) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  // The prefix matches in any case and even inside a word, and the result is upper-cased. The key
  // runs on through letters and digits, so a comma, newline or hyphen ends it. Nothing checks the
  // Bech32: B is outside its alphabet, yet ABC9XYZ is returned. A bare prefix gives nothing even
  // when a full key follows, because the search stops at the first match.
  const Case cases[] = {
      {"my key is age-secret-key-1abc9xyz, keep it safe", "AGE-SECRET-KEY-1ABC9XYZ"},
      {"AGE-SECRET-KEY-1QQQ\nAGE-SECRET-KEY-1PPP", "AGE-SECRET-KEY-1QQQ"},
      {"AGE-SECRET-KEY-1 AGE-SECRET-KEY-1PPP", std::nullopt},
      {"no key here", std::nullopt},
      {"", std::nullopt},
      {"xAge-Secret-Key-1ab-cd", "AGE-SECRET-KEY-1AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(age::find_identity(c.text), c.found) << c.text;
}
