// The atomic file write and the request id.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "src/api/utilities.h"
#include "src/error.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin::KestrinError;

using testing_support::slurp;

// Exercises two helpers: one makes identifiers, the other puts a file in place whole. The write
// tests each make their own TempFolder, so nothing carries over between them, and read the result
// back with slurp to compare exact bytes.
TEST(AppRid, IsAVersion4UuidIn32HexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = kestrin::app::rid();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    // With the dashes gone, the variant digit sits at 8 + 4 + 4 = 16. Its top two bits are fixed
    // at 10, which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(AppWriteAtomic, CreatesFoldersReplacesWholeAndLeavesNoTemporary) {
  testing_support::TempFolder dir;
  const auto target = dir.path() / "a" / "b" / "name.json";
  kestrin::app::write_atomic(target, "first, longer content");
  // The length is passed because the text holds a zero byte: 3 + 1 + 5 = 9. The second content is
  // also shorter than the first, so a leftover tail would show.
  kestrin::app::write_atomic(target, std::string("new\0bytes", 9));
  EXPECT_EQ(slurp(target), std::string("new\0bytes", 9));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "b" / "name.json.tmp"));
}

TEST(AppWriteAtomic, PlainFileWhereAFolderIsNeededFailsWithIo) {
  testing_support::TempFolder dir;
  kestrin::app::write_atomic(dir.path() / "plain", "x");
  try {
    kestrin::app::write_atomic(dir.path() / "plain" / "inner" / "f", "y");
    FAIL() << "wrote under a plain file";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << e.display();
  }
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

}  // namespace
