// The local preferences as the runtime writes them: in the order of their reductions whichever thread dispatched,
// off the dispatching thread, all of them on disk once the store is released, and through one writer for every
// store on a folder. (That they survive the shell's exit is the store exit shell test's.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/model/session_prefs.h"
#include "src/store/pref_writer.h"
#include "src/store/store_object.h"
#include "kit/files/folder.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/failing_read.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TempFolder;

// A live store that is never started: nothing reaches the network, only the cache is written.
vesk::kit::ffi::Ref<KestrinStore> unstarted(const fs::path& files) {
  return KestrinStore::create("http://127.0.0.1:9", files.string(), std::make_shared<kestrin_test::FakeTokens>());
}
vesk::kit::ffi::Ref<KestrinStore> unstarted(const TempFolder& files) { return unstarted(files.path()); }

std::optional<std::string> file_text(const fs::path& files, const char* name) {
  const fs::path p = files / "cache" / name;
  if (!fs::exists(p)) return std::nullopt;
  return testing_support::slurp(p);
}
std::optional<std::string> file_text(const TempFolder& files, const char* name) {
  return file_text(files.path(), name);
}

SessionPrefs sorted(const std::string& order) {
  SessionPrefs prefs;
  prefs.sort_order = order;
  return prefs;
}

// Lets a preference write held at a FIFO go on: it reads one byte and then replaces the FIFO with the value.
void let_go(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::write(fd, "x", 1);
  ::close(fd);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

TEST(PrefWrites, TwoThreadsSelectingAtOnceLeaveTheFileEqualToTheModel) {
  constexpr int kRounds = 100;
  constexpr int kSelects = 2;
  int disagreed = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempFolder files;
    std::optional<std::string> selected;
    {
      auto store = unstarted(files);
      std::barrier together(2);
      auto selecting = [&](const std::string& side) {
        together.arrive_and_wait();
        for (int i = 0; i < kSelects; ++i) store->dispatch(Action::Select{side + std::to_string(i), false});
      };
      std::thread left(selecting, "left"), right(selecting, "right");
      left.join();
      right.join();
      selected = store->snapshot().selected;
    }
    ASSERT_TRUE(selected);
    if (file_text(files, "pref-selected.txt") != selected || unstarted(files)->snapshot().selected != selected)
      ++disagreed;
  }
  EXPECT_EQ(disagreed, 0) << "of " << kRounds << " rounds";
}

// "pref-prefs.txt" made a FIFO: the first preference write blocks in opening it until the test writes to it,
// so everything dispatched meanwhile is queued behind it.
TEST(PrefWrites, DispatchDoesNotWaitForTheDiskAndReleaseWritesWhatIsQueued) {
  TempFolder files;
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> store = unstarted(files);
  const fs::path fifo = files / "cache" / "pref-prefs.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto shell = std::async(std::launch::async, [&] {
    (*store)->dispatch(Action::SetPrefs{sorted("recent")});
    for (int i = 0; i < 50; ++i) (*store)->dispatch(Action::Select{"claude" + std::to_string(i), false});
    (*store)->dispatch(Action::SetPrefs{sorted("numeric")});
    (*store)->dispatch(Action::Select{"claude7", false});
  });
  const bool returned = shell.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a dispatch waited for the blocked preference file";
  bool named = false;
  for (int i = 0; i < 100 && !named; ++i) {
    for (const auto& name : thread_names()) named = named || name == "kestrin-prefs";
    if (!named) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(named);
  EXPECT_FALSE(file_text(files, "pref-selected.txt")) << "written while the writer was held up";

  // Let the held write go on a moment after the release has begun: the release waits for the queue.
  std::thread unblock([&] {
    std::this_thread::sleep_for(200ms);
    let_go(fifo);
  });
  shell.wait();
  store.reset();
  unblock.join();

  EXPECT_EQ(file_text(files, "pref-prefs.txt"), prefs_text(sorted("numeric")));
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude7");
  auto seeded = unstarted(files)->snapshot();
  EXPECT_EQ(seeded.selected, "claude7");
  EXPECT_EQ(seeded.prefs.sort_order, "numeric");
}

// Another process holds the cache folder and is stopped (suspended, debugged): the write of a choice fails after
// the folder lock's bound, and is tried again until the holder lets go, so the choice reaches the file with no
// further change of its key; the dispatch never waited for it.
TEST(PrefWrites, AWriteHeldUpBehindAStoppedHolderReachesTheFileOnceItLetsGo) {
  TempFolder files;
  auto store = unstarted(files);
  kestrin_test::ChildProcess holder(
      {"python3", kestrin_test::peer_path("lock_holder.py"), (files / "cache").string()});
  ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");

  const auto began = std::chrono::steady_clock::now();
  store->dispatch(Action::Select{"claude3", false});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // Past the lock's bound the first write has failed; nothing is on disk while the holder is stopped.
  std::this_thread::sleep_for(vesk::kit::Folder::kLockWait + 1500ms);
  EXPECT_FALSE(file_text(files, "pref-selected.txt"));

  holder.send_signal(SIGCONT);
  holder.close_stdin();  // resumed, it lets go
  std::optional<std::string> written;
  for (int i = 0; i < 300 && written != "claude3"; ++i) {  // the writer's pause is at most 4 s
    std::this_thread::sleep_for(50ms);
    written = file_text(files, "pref-selected.txt");
  }
  EXPECT_EQ(written, "claude3");
  EXPECT_EQ(store->snapshot().selected, "claude3");
}

// A store released while its writes are held up behind "pref-prefs.txt" made a FIFO, and a second store built on
// the folder meanwhile: the second is seeded with what the first handed over, without waiting for the disk, and
// its own later choice is what the folder keeps.
TEST(PrefWrites, ASecondStoreOnTheFolderSeesWhatIsQueuedAndHasTheLastWord) {
  TempFolder files;
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> first = unstarted(files);
  const fs::path fifo = files / "cache" / "pref-prefs.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  (*first)->dispatch(Action::SetPrefs{sorted("recent")});  // held at the FIFO
  (*first)->dispatch(Action::Select{"claude4", false});    // queued behind it
  auto releasing = std::async(std::launch::async, [&] { first.reset(); });

  auto building = std::async(std::launch::async, [&] { return unstarted(files); });
  const bool built = building.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(built) << "the second store's seed waited for the held-up file";
  if (!built) let_go(fifo);
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> second = building.get();
  const auto seeded = (*second)->snapshot();
  EXPECT_EQ(seeded.selected, "claude4");
  EXPECT_EQ(seeded.prefs.sort_order, "recent");

  (*second)->dispatch(Action::Select{"claude9", false});
  if (built) let_go(fifo);
  releasing.wait();
  const auto selected = (*second)->snapshot().selected;
  second.reset();

  EXPECT_EQ(selected, "claude9");
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude9");
  EXPECT_EQ(file_text(files, "pref-prefs.txt"), prefs_text(sorted("recent")));
  EXPECT_EQ(unstarted(files)->snapshot().selected, "claude9");
}

// Two stores on one folder, the second's seed read of the selection failing on disk: only that store holds the key
// back, so the first store's selections still reach the file and the second's never replace what it could not read.
TEST(PrefWrites, OnlyTheStoreWhoseSeedReadFailedHoldsItsKeyBack) {
  TempFolder files;
  fs::create_directories(files / "cache");
  testing_support::put(files / "cache" / "pref-selected.txt", "claude1");
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> first = unstarted(files);
  EXPECT_EQ((*first)->snapshot().selected, "claude1");
  testing_support::make_failing_read(files / "cache" / "pref-selected.txt", testing_support::FailingRead::Eio);
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> second = unstarted(files);
  (*first)->dispatch(Action::Select{"claude2", false});
  (*second)->dispatch(Action::Select{"claude3", false});
  (*first)->dispatch(Action::Select{"claude4", false});
  (*second)->dispatch(Action::Select{"claude5", false});
  first.reset();
  second.reset();
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude4");
}

// The cache folder deleted and made again while a store lives: the store's later preferences land in the folder
// that now stands at the path, not in the deleted one.
TEST(PrefWrites, ACacheFolderMadeAgainStillReceivesThePreferences) {
  TempFolder files;
  {
    const auto store = unstarted(files);
    store->dispatch(Action::Select{"claude1", false});
    for (int i = 0; i < 500 && file_text(files, "pref-selected.txt") != "claude1"; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(file_text(files, "pref-selected.txt"), "claude1");
    fs::remove_all(files / "cache");
    fs::create_directories(files / "cache");
    store->dispatch(Action::Select{"claude2", false});
  }  // released: what it queued is written
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude2");
}

// ---- with no thread to be had

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

constexpr const char* kNoThreadFiles = "KESTRIN_PREF_NO_THREAD_FILES";
constexpr int kThreadsStillStart = 77;

// From now on the system refuses every new thread of this process (EAGAIN, as when it has none left to give),
// while processes can still be started; false when this system allows no such filter.
bool refuse_new_threads() {
  if (kAuditArch == 0) return false;
  constexpr uint32_t kFlagsLow = offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  sock_filter steps[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // clone3 passes its flags in memory a filter cannot read: it reports itself missing, so the C library falls
      // back to clone, whose flags the filter reads.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(steps)), steps};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - began;
}

// Another process holding the folder's lock, stopped, until it is let go.
class HeldFolder {
 public:
  explicit HeldFolder(const fs::path& folder)
      : holder_({"python3", kestrin_test::peer_path("lock_holder.py"), folder.string()}),
        held_(holder_.read_line(30s) == "held") {}
  ~HeldFolder() { let_go(); }
  bool held() const { return held_; }
  void let_go() {
    holder_.send_signal(SIGCONT);
    holder_.close_stdin();
    holder_.wait(5s);
  }

 private:
  kestrin_test::ChildProcess holder_;
  const bool held_;
};

// Two choices dispatched on one thread while a snapshot is taken on another, the folder held and no thread to be
// had; a second store built and released meanwhile; then the holder lets go and the first store is released.
// False when threads still start.
bool choose_with_no_thread(const fs::path& files) {
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> store = unstarted(files);
  HeldFolder held(files / "cache");
  EXPECT_TRUE(held.held());
  std::promise<void> go;
  std::chrono::steady_clock::duration dispatching{};
  std::thread dispatcher([&, started = go.get_future()] {
    started.wait();
    dispatching = timed([&] {
      (*store)->dispatch(Action::Select{"claude3", false});
      (*store)->dispatch(Action::Select{"claude4", false});
    });
  });
  const bool refused = refuse_new_threads();
  go.set_value();
  std::this_thread::sleep_for(100ms);
  const auto snapshot = timed([&] { (*store)->snapshot(); });
  dispatcher.join();
  if (!refused) return false;
  EXPECT_LT(dispatching, 1s) << "a dispatch waited for the held folder";
  EXPECT_LT(snapshot, 1s) << "a snapshot waited behind a dispatch's preference write";
  EXPECT_FALSE(file_text(files, "pref-selected.txt")) << "written while the folder was held";

  constexpr auto kBound = std::chrono::milliseconds(PrefWriter::kDrainLimitMs) + 1s;
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> second = unstarted(files);
  EXPECT_EQ((*second)->snapshot().selected, "claude4") << "the second store was not seeded with what waits";
  EXPECT_LT(timed([&] { second.reset(); }), kBound) << "a release outwaited its bound behind the held folder";
  EXPECT_FALSE(file_text(files, "pref-selected.txt"));

  held.let_go();
  EXPECT_LT(timed([&] { store.reset(); }), kBound);
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude4") << "the release did not write what waited";
  return true;
}

TEST(PrefWritesNoThreadChild, Runs) {
  const char* files = std::getenv(kNoThreadFiles);
  if (files == nullptr) GTEST_SKIP() << "the process of PrefWrites.WithNoThreadToBeHadNoCallWaitsAndNothingIsLost";
  bool refused = false;
  kestrin_test::on_small_stack([&] { refused = choose_with_no_thread(files); });
  // Handed over and never released: the process's exit writes it.
  auto last = unstarted(fs::path(files));
  last->dispatch(Action::Select{"claude5", false});
  std::fflush(stdout);
  std::quick_exit(!refused ? kThreadsStillStart : ::testing::Test::HasFailure() ? 1 : 0);
}

// The system refuses every new thread while another process holds the cache folder: a dispatch that hands over a
// choice and a snapshot taken meanwhile come straight back; a release writes what waits itself, within its bound,
// and the process's exit writes what was handed over last.
TEST(PrefWrites, WithNoThreadToBeHadNoCallWaitsAndNothingIsLost) {
  TempFolder files;
  kestrin_test::ChildOptions options;
  options.env = {std::string(kNoThreadFiles) + "=" + files.path().string()};
  kestrin_test::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PrefWritesNoThreadChild.Runs"}, options);
  const auto result = child.finish(60s);
  if (result.exited_with(kThreadsStillStart)) GTEST_SKIP() << "this system cannot refuse a process's threads";
  EXPECT_TRUE(result.exited_with(0)) << result.out;
  EXPECT_EQ(file_text(files, "pref-selected.txt"), "claude5") << "the exit did not write what was handed last";
}

}  // namespace
}  // namespace kestrin
