// The build's check on the runbook snapshot it is given (cmake/check_runbook.cmake), run as configure runs it.
#include <gtest/gtest.h>

#include "tests/src/recover/recover_fixtures.h"

namespace {

// An empty argument leaves its -D option out, so the script finds the variable undefined and not
// set to an empty string. The 2>&1 folds cmake's error output into the result's out, which the
// test searches for the refusal text.
recover_test::Run check(const std::string& file, const std::string& sig) {
  std::string command = "cmake";
  if (!file.empty()) command += " -DKESTRIN_RUNBOOK_FILE=" + recover_test::quote(file);
  if (!sig.empty()) command += " -DKESTRIN_RUNBOOK_SIG=" + recover_test::quote(sig);
  // cmake takes -D definitions for a script only when they stand before -P, so the path goes last.
  command += " -P " + recover_test::quote(std::string(KESTRIN_SOURCE_DIR) + "/cmake/check_runbook.cmake") + " 2>&1";
  return recover_test::run(command);
}

}  // namespace

TEST(RunbookConfigureCheck, RefusesEachBadInputAndAcceptsTheFixture) {
  const auto& keys = recover_test::Keys::get();
  testing_support::TempFolder folder;
  const auto file = [&](const std::string& name, const std::string& content) {
    testing_support::put(folder / name, content);
    return (folder / name).string();
  };
  const std::string text = "Generated 2026-10-09T15:53:00Z\n";
  const std::string sealed = file("RECOVERY.md.age", recover_test::text_of(keys.seal(text)));
  const std::string sig = file("RECOVERY.md.sig", keys.sign(recover_test::bytes_of(text)) + "\n");
  const std::string scrypt_only =
      file("scrypt.age", "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\nAAAA\n--- AAAA\n\x01\x02");
  // The X25519 line stands after the "---" line that ends an age header, so it is payload. A
  // search through the whole file would wrongly find it.
  const std::string stanza_in_payload =
      file("late.age", "age-encryption.org/v1\n-> scrypt c2FsdA 18\nAAAA\n--- AAAA\n\n-> X25519 abc\n");
  const std::string version_2 = file("v2.age", "age-encryption.org/v2\n-> X25519 abc\nAAAA\n--- AAAA\n");
  // An Ed25519 signature has 64 bytes, which base64 writes as 86 characters and "==". These two
  // have 84 and 88 characters before the padding.
  const std::string short_sig = file("short.sig", std::string(84, 'A') + "==\n");
  const std::string long_sig = file("long.sig", std::string(88, 'A') + "==\n");
  // Length and padding are right here, so only the character outside the alphabet can cause the
  // refusal.
  const std::string not_b64 = file("bad.sig", std::string(85, 'A') + "*==");
  // 86 characters carry 516 bits for 512 bits of signature, so the last one has 4 spare bits that
  // must be zero. 'B' is 1 and sets the lowest of them.
  const std::string loose_bits = file("bits.sig", std::string(85, 'A') + "B==");
  struct Row {
    const char* name;
    std::string file;
    std::string sig;
    bool accepted;
  };
  const Row rows[] = {
      {"the fixture", sealed, sig, true},
      {"neither", "", "", true},
      {"file alone", sealed, "", false},
      {"signature alone", "", sig, false},
      {"a missing file", (folder / "absent.age").string(), sig, false},
      {"text, not age", sig, sig, false},
      {"age v2", version_2, sig, false},
      {"no X25519 stanza", scrypt_only, sig, false},
      {"X25519 only after the header", stanza_in_payload, sig, false},
      {"signature of 62 bytes", sealed, short_sig, false},
      {"signature of 67 bytes", sealed, long_sig, false},
      {"signature not base64", sealed, not_b64, false},
      {"signature with stray bits", sealed, loose_bits, false},
  };
  for (const Row& row : rows) {
    const auto result = check(row.file, row.sig);
    EXPECT_EQ(result.status == 0, row.accepted) << row.name << "\n" << result.out;
    // The status alone would also fail if cmake could not run the script, so the script's own
    // wording is required too.
    if (!row.accepted) {
      EXPECT_NE(result.out.find("Runbook snapshot refused"), std::string::npos) << row.name;
    }
  }
}
