// The power-cut seam the files' tests stand on: after a cut, a folder holds only the names it had at its last
// flush and a file only the bytes of its last flush, whichever process flushed them.
#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace power_cut_seam_test {

namespace fs = std::filesystem;
using testing_support::PowerCut;
using testing_support::TempFolder;

void put(const fs::path& path, const std::string& text) { testing_support::put(path, text); }

// Works on a folder as well as a file, since fsync needs no write access; on a folder it flushes
// the names in it. A failed ASSERT returns from this helper only, and the calling test goes on.
void flush(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::fsync(fd), 0) << path;
  ::close(fd);
}

// Flushes the file's bytes but not its name, which needs a flush of the parent folder. The
// data_only flag picks fdatasync, so both calls are exercised.
void write_flushed(const fs::path& path, const std::string& text, bool data_only) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(data_only ? ::fdatasync(fd) : ::fsync(fd), 0);
  ::close(fd);
}

// Keeps two losses apart: nullopt means the name is gone, an empty string means the name survived
// without its bytes.
std::optional<std::string> after_cut(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return testing_support::slurp(path);
}

struct Case {
  const char* what;
  std::function<void(const fs::path&)> change;  // on a root that holds "kept" with "old" at the start
  const char* name;
  std::optional<std::string> expected;
};

TEST(PowerCutSeam, KeepsOnlyFlushedNamesAndBytes) {
  const Case cases[] = {
      {"a file written without a flush", [](const fs::path& root) { put(root / "new", "text"); }, "new", std::nullopt},
      {"a file flushed in a folder not flushed",
       [](const fs::path& root) { write_flushed(root / "new", "text", false); }, "new", std::nullopt},
      {"a folder flushed over a file not flushed",
       [](const fs::path& root) {
         put(root / "new", "text");
         // Keeps the name "new" but not its bytes, so the file comes back empty rather than
         // missing.
         flush(root);
       },
       "new", ""},
      {"a file and its folder flushed",
       [](const fs::path& root) {
         write_flushed(root / "new", "text", true);
         flush(root);
       },
       "new", "text"},
      {"an unlink not flushed", [](const fs::path& root) { fs::remove(root / "kept"); }, "kept", "old"},
      {"an unlink flushed",
       [](const fs::path& root) {
         fs::remove(root / "kept");
         flush(root);
       },
       "kept", std::nullopt},
      {"a rename flushed over a file not flushed",
       [](const fs::path& root) {
         put(root / "kept.tmp", "new");
         fs::rename(root / "kept.tmp", root / "kept");
         // The flushed rename has replaced the old entry for good, while the bytes behind it were
         // never flushed: the result is neither "old" nor "new" but an empty file.
         flush(root);
       },
       "kept", ""},
      {"a file rewritten in place without a flush", [](const fs::path& root) { put(root / "kept", "new"); }, "kept",
       "old"},
      {"a flushed file in a new folder whose parent was not flushed",
       [](const fs::path& root) {
         fs::create_directory(root / "sub");
         write_flushed(root / "sub/new", "text", false);
         // Keeps "new" inside sub, but root's last flushed names do not include sub, so the whole
         // path is lost.
         flush(root / "sub");
       },
       "sub/new", std::nullopt},
      {"a new folder flushed in its parent, never itself",
       [](const fs::path& root) {
         fs::create_directory(root / "sub");
         write_flushed(root / "sub/new", "text", false);
         // The reverse of the case above: sub survives in root, but its own list of names was
         // never flushed, so "new" is lost although its bytes were flushed.
         flush(root);
       },
       "sub/new", std::nullopt},
      {"a new folder, its file and its parent flushed",
       [](const fs::path& root) {
         fs::create_directory(root / "sub");
         write_flushed(root / "sub/new", "text", false);
         flush(root / "sub");
         flush(root);
       },
       "sub/new", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directory(root);
    put(root / "kept", "old");
    // Made after "kept" is written, so that file counts as already on disk without a flush; the
    // cases that expect "old" back rely on this order.
    PowerCut power(root.string());
    c.change(root);
    power.cut();
    EXPECT_EQ(after_cut(root / c.name), c.expected);
    // What the cut left is the disk's: a second cut keeps it.
    power.cut();
    EXPECT_EQ(after_cut(root / c.name), c.expected);
  }
}

// A forked child killed with SIGKILL records into the same seam: what it flushed is kept, the rest is not.
TEST(PowerCutSeam, AKilledChildsFlushesAreKept) {
  TempFolder tmp;
  const fs::path root = tmp / "root";
  fs::create_directory(root);
  PowerCut power(root.string());
  // The fork comes after the seam is set up, so the child starts with it in place and its flushes
  // have to reach the parent's cut.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_flushed(root / "flushed", "text", false);
    put(root / "unflushed", "text");
    // Flushing root once both files exist keeps both names, which is why "unflushed" is later
    // expected empty and not missing.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  // The child must be dead before the cut, so that none of its writes or flushes can land during
  // or after it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  power.cut();
  EXPECT_EQ(after_cut(root / "flushed"), "text");
  EXPECT_EQ(after_cut(root / "unflushed"), "");
}

}  // namespace power_cut_seam_test
