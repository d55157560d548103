// The build's check on the escrow copy it is given (cmake/check_escrow.cmake), run as configure runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs the CMake escrow check in script mode and compares its verdict with a table of file and
// serial pairs. check() builds the shell command, leaves out the definition of an empty argument
// so that an unset variable can be tried as well as a bad one, and returns the exit status with
// the merged output. The test first writes small age files, each wrong in one way, into a
// temporary folder, then passes their paths through check(). The folder has to outlive the loop,
// since the rows hold paths and not contents.
recover_test::Run check(const std::string& file, const std::string& serial) {
  std::string command = "cmake";
  if (!file.empty()) command += " -DKESTRIN_ESCROW_FILE=" + recover_test::quote(file);
  if (!serial.empty()) command += " -DKESTRIN_ESCROW_SERIAL=" + recover_test::quote(serial);
  // The definitions have to stand before -P, because cmake ignores those that follow it. Merging
  // stderr into stdout is what puts cmake's error text into result.out.
  command += " -P " + recover_test::quote(std::string(KESTRIN_SOURCE_DIR) + "/cmake/check_escrow.cmake") + " 2>&1";
  return recover_test::run(command);
}

}  // namespace

TEST(EscrowConfigureCheck, RefusesEachBadInputAndAcceptsTheTestEscrow) {
  testing_support::TempFolder folder;
  const auto file = [&](const std::string& name, const std::string& content) {
    testing_support::put(folder / name, content);
    return (folder / name).string();
  };
  const std::string escrow = std::string(KESTRIN_SOURCE_DIR) + "/tests/data/yubikey_escrow.age";
  const std::string piv = "-> piv-p256 WkjOUQ AgKzDu5+JEnYDq7xlemOIB9mO7/9yAJ8RDdeDDOqkIYm\nAAAA\n";
  const std::string two = file("two.age", "age-encryption.org/v1\n" + piv + piv + "--- AAAA\n\x01");
  const std::string none = file("none.age", "age-encryption.org/v1\n-> X25519 abc\nAAAA\n--- AAAA\n\x01");
  // WkjO is four base64 characters and so carries 3 bytes, while the six of WkjOUQ carry 4.
  const std::string short_tag =
      file("short.age", "age-encryption.org/v1\n-> piv-p256 WkjO AgKzDu5\nAAAA\n--- AAAA\n\x01");
  const std::string no_footer = file("open.age", "age-encryption.org/v1\n" + piv);
  // The stanza is well formed but stands after the "---" line, so a search of the whole file would
  // wrongly find it.
  const std::string late = file("late.age", "age-encryption.org/v1\n-> X25519 abc\nAAAA\n--- AAAA\n" + piv);
  struct Row {
    const char* name;
    std::string file;
    std::string serial;
    bool accepted;
  };
  // Each refused row pairs one bad input with a good partner, so the refusal can have one cause.
  // 4294967295 is the largest 32-bit value; 4294967296 has the same ten digits, so a check of
  // length alone would let it through.
  const Row rows[] = {
      {"the test escrow", escrow, "15482391", true},
      {"largest serial", escrow, "4294967295", true},
      {"neither", "", "", true},
      {"file alone", escrow, "", false},
      {"serial alone", "", "15482391", false},
      {"serial past 32 bits", escrow, "4294967296", false},
      {"serial of eleven digits", escrow, "10000000000", false},
      {"negative serial", escrow, "-1", false},
      {"serial in hex", escrow, "0x1F", false},
      {"a missing file", (folder / "absent.age").string(), "1", false},
      {"text, not age", file("text.age", "hello\n"), "1", false},
      {"two piv-p256 stanzas", two, "1", false},
      {"no piv-p256 stanza", none, "1", false},
      {"a 3-byte tag", short_tag, "1", false},
      {"no header end", no_footer, "1", false},
      {"piv-p256 only after the header", late, "1", false},
  };
  for (const Row& row : rows) {
    const auto result = check(row.file, row.serial);
    EXPECT_EQ(result.status == 0, row.accepted) << row.name << "\n" << result.out;
    if (!row.accepted) {
      // The text tells a refusal by the script from any other cmake failure, such as a script path
      // that does not exist.
      EXPECT_NE(result.out.find("Escrow copy refused"), std::string::npos) << row.name;
    }
  }
}
