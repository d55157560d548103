// The restore image feed's pure checks: the pointer, the manifest, the co-signature, safe
// names and the screens' words. Each table reports every failing row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json/value.h"
#include "src/recover/checks.h"
#include "src/recover/restore_image.h"
#include "tests/src/recover/restore_image_fixtures.h"

namespace recover = kestrin::recover;
namespace ri = kestrin::recover::restore_image;
using recover::ImageArch;
using recover::RecoverError;
using recover::RestorePointer;
using recover_test::bytes_of;

namespace {

// Has to stand above `kGoodMembers`, which is built from it: constants in one source file are
// initialised from top to bottom.
const std::string kSha = std::string(64, 'a');

// A function and not a constant, so the keys are made when a test first asks and not while the
// program's globals are being initialised.
std::string key() { return recover_test::Keys::get().verify_key_b64(); }
// With `other_key` the result is still a well-formed signature of the same bytes, so a refusal
// comes from the key check and not from a damaged signature.
std::string sign(const std::string& text, bool other_key = false) {
  return recover_test::Keys::get().sign(bytes_of(text), other_key);
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The display text of what `check` throws, or "ok".
template <typename F>
std::string outcome(F&& check) {
  // Only RecoverError becomes text. Any other exception passes through and fails the test, so a
  // parser error that leaks out can't be mistaken for a refusal.
  try {
    check();
    return "ok";
  } catch (const RecoverError& e) {
    return e.display();
  }
}

std::string pointer_json(const std::string& members) { return "{" + members + "}"; }
const std::string kGoodMembers = R"("image":"restore.img","manifest":"m.json","image_sha256":")" + kSha +
                                 R"(","version":"1")";

TEST(RestoreImagePointer, RefusalsComeInTheirOrder) {
  struct Row {
    const char* what;
    std::string pointer;
    bool good_signature;
    std::string expected;
  };
  // Wrong in three ways at once: both names hold a slash and the hash is not hex. Paired with a
  // bad signature it must be refused for the signature, which shows that check comes before any
  // look at the names.
  const std::string unsafe = R"({"image":"../x","manifest":"a/b","image_sha256":"zz","version":"1"})";
  // Apart from the first, each row is signed with the right key, so its message comes from the
  // content. The hash rows sit at the edge: dropping one character of 64 leaves 63 digits, and
  // adding a "g" restores the length but not the hex. A missing or mistyped member is
  // "incomplete", while one that is present but unusable is "unsafe".
  const std::vector<Row> rows = {
      {"bad signature, unsafe names", unsafe, false,
       "The restore image list is not signed by VESK. Do not use it; keep the copy you have."},
      {"not an object", "[1,2]", true, "The restore image list is unreadable. Keep the copy you have."},
      {"not JSON", "{", true, "The restore image list is unreadable. Keep the copy you have."},
      {"version missing", R"({"image":"a","manifest":"b","image_sha256":")" + kSha + "\"}", true,
       "The restore image list is incomplete. Keep the copy you have."},
      {"image not a string", R"({"image":1,"manifest":"b","image_sha256":")" + kSha + R"(","version":"1"})", true,
       "The restore image list is incomplete. Keep the copy you have."},
      {"unsafe image", unsafe, true, "The restore image list names an unsafe file. Keep the copy you have."},
      {"63 hex digits", R"({"image":"a","manifest":"b","image_sha256":")" + kSha.substr(1) + R"(","version":"1"})",
       true, "The restore image list names an unsafe file. Keep the copy you have."},
      {"not hex", R"({"image":"a","manifest":"b","image_sha256":")" + kSha.substr(1) + R"(g","version":"1"})", true,
       "The restore image list names an unsafe file. Keep the copy you have."},
      {"unsafe cosign", pointer_json(kGoodMembers + R"(,"cosign":".x")"), true,
       "The restore image list names an unsafe file. Keep the copy you have."},
      {"good", pointer_json(kGoodMembers), true, "ok"},
  };
  for (const auto& row : rows) {
    // Signs the row's exact bytes, even those that are not JSON, so unreadable text gets past the
    // signature check and reaches the parser.
    const std::string sig = row.good_signature ? sign(row.pointer) : sign(row.pointer, /*other*/ true);
    EXPECT_EQ(outcome([&] { ri::verify_pointer(bytes_of(row.pointer), bytes_of(sig), key()); }), row.expected)
        << row.what;
  }
}

TEST(RestoreImagePointer, KeepsTheHashInLowerCaseAndReadsOptionalMembers) {
  // Hides the `upper` function inside this test.
  const std::string upper = std::string(64, 'A');
  const std::string text = R"({"image":"i.img","manifest":"m.json","image_sha256":")" + upper +
                           R"(","version":"7","published_at":"2026-01-02T03:04:05Z","cosign":"c.json","extra":1})";
  const RestorePointer p = ri::verify_pointer(bytes_of(text), bytes_of(sign(text)), key());
  // The size is 0 because the pointer carries none; it comes from the manifest later. The unknown
  // member "extra" is ignored, so the list can gain members without breaking this reader.
  EXPECT_EQ(p, (RestorePointer{"7", "i.img", "m.json", std::string(64, 'a'), "2026-01-02T03:04:05Z", 0, "c.json"}));
  const std::string bare = pointer_json(kGoodMembers);
  const RestorePointer q = ri::verify_pointer(bytes_of(bare), bytes_of(sign(bare)), key());
  // The two optional members differ when absent: the date becomes an empty string, while the
  // co-signature becomes no value.
  EXPECT_EQ(q.published_at, "");
  EXPECT_EQ(q.cosign, std::nullopt);
}

TEST(RestoreImagePointer, SafeNames) {
  // The accepted form is a letter or digit first, then letters, digits, dots, underscores and
  // hyphens, 201 characters at most. The ban on a leading dot or hyphen rules out "..", hidden
  // files and names that look like command options. The last row passes its length explicitly, as
  // the literal would otherwise stop at the NUL and test plain "a".
  const std::vector<std::pair<std::string, bool>> rows = {
      {"../x", false}, {"a/b", false},          {".x", false},           {"-x", false},
      {"x y", false},  {"\xc3\xa9", false},     {"%2e", false},          {"", false},
      {"a", true},     {"9.img", true},         {"A_b-c.d", true},       {std::string(201, 'a'), true},
      {std::string(202, 'a'), false},          {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : rows) EXPECT_EQ(ri::safe_name(name), safe) << "\"" << name << "\"";
}

// Agrees with `manifest_with` on version, image name and hash, so a row that uses both fails only
// for what it changes.
RestorePointer checked_pointer() { return RestorePointer{"1", "restore.img", "m.json", kSha, "", 0, "c.json"}; }

// `tail` follows the last member directly, so it must begin with a comma or be empty.
std::string manifest_with(const std::string& tail) {
  return R"({"complete":true,"image_file":"restore.img","image_sha256":")" + kSha + R"(","version":"1")" + tail + "}";
}

TEST(RestoreImageManifest, RefusalsAndSizes) {
  struct Row {
    const char* what;
    std::string manifest;
    ImageArch arch;
    bool good_signature;
    std::string expected;
  };
  const std::string size_text = "The restore image has an impossible size. Keep the copy you have.";
  const std::string mismatch = "The restore image description does not match the list. Keep the copy you have.";
  // "complete" must be the JSON value true; the text "true" is refused. A manifest without "arch"
  // is refused for arm64 but passes the machine check for amd64. The size must be written as an
  // integer, so 2.0 and 1e3 are refused although they are whole numbers, and it must lie between 1
  // and 2147483648 inclusive. The digest is compared without regard to case.
  const std::vector<Row> rows = {
      {"bad signature", manifest_with(R"(,"image_bytes":5)"), ImageArch::Amd64, false,
       "The restore image description is not signed by VESK. Keep the copy you have."},
      {"unreadable", "nope", ImageArch::Amd64, true,
       "The restore image description is unreadable. Keep the copy you have."},
      {"not complete", R"({"complete":"true"})", ImageArch::Amd64, true,
       "The published restore image is not finished. Keep the copy you have."},
      {"no arch for arm64", manifest_with(R"(,"image_bytes":5)"), ImageArch::Arm64, true,
       "The restore image is for a different kind of machine than this feed. Keep the copy you have."},
      {"arm64 for amd64", manifest_with(R"(,"arch":"arm64","image_bytes":5)"), ImageArch::Amd64Full, true,
       "The restore image is for a different kind of machine than this feed. Keep the copy you have."},
      {"other file", R"({"complete":true,"image_file":"x.img","image_sha256":")" + kSha + R"(","version":"1"})",
       ImageArch::Amd64, true, mismatch},
      {"version missing", R"({"complete":true,"image_file":"restore.img","image_sha256":")" + kSha + "\"}",
       ImageArch::Amd64, true, mismatch},
      {"size 0", manifest_with(R"(,"image_bytes":0)"), ImageArch::Amd64, true, size_text},
      {"size -1", manifest_with(R"(,"image_bytes":-1)"), ImageArch::Amd64, true, size_text},
      {"size 1.5", manifest_with(R"(,"image_bytes":1.5)"), ImageArch::Amd64, true, size_text},
      {"size 2.0", manifest_with(R"(,"image_bytes":2.0)"), ImageArch::Amd64, true, size_text},
      {"size 1e3", manifest_with(R"(,"image_bytes":1e3)"), ImageArch::Amd64, true, size_text},
      {"size as text", manifest_with(R"(,"image_bytes":"5")"), ImageArch::Amd64, true, size_text},
      {"size 2^31+1", manifest_with(R"(,"image_bytes":2147483649)"), ImageArch::Amd64, true, size_text},
      {"size 2^31", manifest_with(R"(,"image_bytes":2147483648)"), ImageArch::Amd64, true, "ok"},
      {"arm64", manifest_with(R"(,"arch":"arm64","image_bytes":1)"), ImageArch::Arm64, true, "ok"},
      {"upper-case digest", R"({"complete":true,"image_file":"restore.img","image_sha256":")" + std::string(64, 'A') +
                                R"(","version":"1","image_bytes":1})",
       ImageArch::Amd64, true, "ok"},
  };
  for (const auto& row : rows) {
    const std::string sig = row.good_signature ? sign(row.manifest) : sign(row.manifest, true);
    EXPECT_EQ(outcome([&] {
                ri::verify_manifest(checked_pointer(), bytes_of(row.manifest), bytes_of(sig), key(), row.arch);
              }),
              row.expected)
        << row.what;
  }
  // The largest accepted size must also come back intact. It is one more than a signed 32-bit
  // integer can hold, so a narrower field anywhere on the way would show up here.
  const std::string m = manifest_with(R"(,"image_bytes":2147483648)");
  EXPECT_EQ(ri::verify_manifest(checked_pointer(), bytes_of(m), bytes_of(sign(m)), key(), ImageArch::Amd64).bytes,
            2147483648);
}

TEST(RestoreImageCosign, RefusalsInOrder) {
  const std::string manifest = "{\"complete\":true}";
  // The co-signature names the manifest by the hash of its exact bytes, so even a change in
  // spacing would need a new co-signature.
  const std::string x = recover::sha256_hex(bytes_of(manifest));
  const std::string purpose = R"(["purpose","vesk-restore-image-cosign/1"])";
  const std::string good = recover_test::cosign_event("[" + purpose + R"(,["x",")" + x + "\"]]");
  // Changes a member after signing and leaves the id and signature as they were. The "incomplete"
  // rows made this way show that the shape of the event is checked before its signature.
  auto edited = [&](const std::string& member, vesk::kit::json::Value value) {
    auto v = vesk::kit::json::parse(good);
    v.set(member, std::move(value));
    return vesk::kit::json::dump(v);
  };
  auto erased = [&](const std::string& member) {
    auto v = vesk::kit::json::parse(good);
    // Assumes the event parsed to an object, which holds because `good` is one.
    v.if_object()->erase(member);
    return vesk::kit::json::dump(v);
  };
  const std::string me = recover_test::owner_pubkey();
  const std::string upper_me = upper(me);
  const std::string incomplete = "Orik's co-signature is incomplete. Keep the copy you have.";
  struct Row {
    const char* what;
    std::string event;
    std::optional<std::string> pubkey;
    std::string expected;
  };
  // A pubkey made only of white space, Unicode kinds included, counts as not signed in. Edited
  // content keeps a sound shape and the right author, so it fails only at the signature. The rows
  // without a purpose or with another hash are signed afresh, so the signature holds and the tags
  // alone cause the refusal. Both the pubkey and the "x" hash match in either case.
  const std::vector<Row> rows = {
      {"no pubkey", good, std::nullopt,
       "Sign in to Kestrin once so it can check Orik's co-signature on the restore image."},
      {"blank pubkey", good, " \t", "Sign in to Kestrin once so it can check Orik's co-signature on the restore image."},
      {"pubkey of Unicode white space", good, "\u00a0\u3000\u2029",
       "Sign in to Kestrin once so it can check Orik's co-signature on the restore image."},
      {"unreadable", "[]", me, "Orik's co-signature on the restore image is unreadable. Keep the copy you have."},
      {"kind 27302", recover_test::cosign_event("[" + purpose + "]", 27302), me, incomplete},
      {"no created_at", erased("created_at"), me, incomplete},
      {"created_at 1.5", edited("created_at", 1.5), me, incomplete},
      {"tags an object", edited("tags", vesk::kit::json::Value::object()), me, incomplete},
      {"sig not text", edited("sig", 5), me, incomplete},
      {"someone else", good, std::string(64, 'b'),
       "The restore image is co-signed by someone other than you. Do not use it; keep the copy you have."},
      {"tampered content", edited("content", "x"), me,
       "Orik's co-signature on the restore image does not verify. Do not use it; keep the copy you have."},
      {"no purpose", recover_test::cosign_event(R"([["x",")" + x + "\"]]"), me,
       "Orik's co-signature is for something else. Keep the copy you have."},
      {"other manifest", recover_test::cosign_event("[" + purpose + R"(,["x",")" + std::string(64, '0') + "\"]]"),
       me, "Orik's co-signature is for a different restore image. Keep the copy you have."},
      {"good", good, me, "ok"},
      {"my key in upper case", good, upper_me, "ok"},
      {"upper-case x",
       recover_test::cosign_event("[" + purpose + R"(,["x",")" + upper(x) + "\"]]"),
       me, "ok"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome([&] { ri::verify_cosign(bytes_of(row.event), bytes_of(manifest), row.pubkey); }), row.expected)
        << row.what;
  }
}

TEST(RestoreImageWords, ShortHashLabelAndArch) {
  // Fifteen characters come back whole; sixteen, as below, are already shortened.
  EXPECT_EQ(ri::short_hash("0123456789abcde"), "0123456789abcde");
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(ri::short_hash(sha), "01234567\u202689abcdef");
  // Counted in characters: sixteen two-byte letters are cut between letters.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xc3\xa9";
  // The offsets here are bytes: sixteen bytes are eight two-byte letters, so each half keeps eight
  // whole letters.
  EXPECT_EQ(ri::short_hash(wide), std::string(wide.substr(0, 16)) + "\u2026" + wide.substr(16));

  // With no date the label is "unknown", and a date that can't be parsed is shown as it stands. A
  // proper one loses its seconds, and the day has no leading zero.
  RestorePointer p;
  EXPECT_EQ(ri::label(p), "unknown");
  p.published_at = "last Tuesday";
  EXPECT_EQ(ri::label(p), "last Tuesday");
  p.published_at = "2025-09-04T15:53:00Z";
  EXPECT_EQ(ri::label(p), "4 SEPT 2025 15:53 UTC");

  // `arch_of` goes by the known feed addresses, not by the words in them: the foreign address
  // below contains "restore-image-arm64" and still counts as amd64.
  EXPECT_EQ(ri::arch_of(ri::builtin_arm64_base()), ImageArch::Arm64);
  EXPECT_EQ(ri::arch_of(ri::base(ImageArch::Arm64)), ImageArch::Arm64);
  EXPECT_EQ(ri::arch_of(ri::base(ImageArch::Amd64)), ImageArch::Amd64);
  EXPECT_EQ(ri::arch_of("https://elsewhere.example/restore-image-arm64/x/"), ImageArch::Amd64);
  // Declared after the checks on the default bases because it changes what `base` returns until
  // the test ends. The three trailing slashes must collapse into one in the address built from it.
  recover_test::LoopbackInstance loopback("http://127.0.0.1:9/dr///", key());
  EXPECT_EQ(ri::base(ImageArch::Arm64), "http://127.0.0.1:9/dr/restore-image-arm64/");
  EXPECT_EQ(ri::arch_of("http://127.0.0.1:9/dr/restore-image-arm64/"), ImageArch::Arm64);
  // The built-in arm64 address is still recognised while another instance is selected.
  EXPECT_EQ(ri::arch_of(ri::builtin_arm64_base()), ImageArch::Arm64);
}

}  // namespace
