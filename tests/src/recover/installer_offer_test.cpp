// The installer offer: which volume is offered, "not now", the watcher, the tap's copy thread and the
// writing of the installers folder, with temporary folders as volumes and recording fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "src/recover/installer_cache.h"
#include "src/recover/installer_offer.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace offer = kestrin::recover::installer_offer;
using recover::Artefact;
using recover::InstallerVolume;
using recover::OfferState;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempFolder;
using namespace std::chrono_literals;

// Stands in for the system's disk list. A test scripts the list with `set` and can make a look
// fail. The lock guards the list because a look may run on the watcher's thread or on one a test
// starts, while the test itself calls `set`.
class Volumes final : public recover::InstallerHost {
 public:
  std::vector<InstallerVolume> volumes() override {
    std::lock_guard guard(lock_);
    // Counted before the throw, so a failing look counts too.
    ++calls;
    if (fail) throw std::runtime_error("the disk list is not available");
    return listed;
  }
  void set(std::vector<InstallerVolume> v) {
    std::lock_guard guard(lock_);
    listed = std::move(v);
  }
  // Atomic because tests read the count and flip `fail` without taking the lock.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::mutex lock_;
  std::vector<InstallerVolume> listed;
};

// An in-memory store. Tests seed and read `values` directly, without the lock, between calls on
// the offerer. Reading with `operator[]` yields an empty string for a key that was never written,
// so a missing key shows up as a failed comparison.
class Prefs final : public recover::KeyValueStore {
 public:
  std::optional<std::string> get_string(std::string key) override {
    std::lock_guard guard(lock_);
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void put_string(std::string key, std::optional<std::string> value) override {
    std::lock_guard guard(lock_);
    if (value) {
      values[key] = *value;
    } else {
      // A write of nullopt removes the key, so the next read answers nullopt and not an empty
      // string.
      values.erase(key);
    }
  }
  std::mutex lock_;
  std::map<std::string, std::string> values;
};

// Records each notification for the test to compare. With `fail` set it still records and then
// throws, as a shell with notifications turned off might.
class Notes final : public recover::OfferNotify {
 public:
  void notify(std::string title, std::string body) override {
    std::lock_guard guard(lock_);
    sent.emplace_back(title, body);
    if (fail) throw std::runtime_error("notifications are off");
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard guard(lock_);
    return sent;
  }
  // Not atomic, so set it before `copy()` starts the work that notifies.
  bool fail = false;

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> sent;
};

// The cached installers: one Mac and one Android file with their digests.
struct Cache {
  // The files must be written before their digests are taken. Their sizes matter to other tests:
  // 3,000,000 + 1,500,000 = 4,500,000 bytes is the base of the free-space cases.
  Cache() {
    fs::create_directories(dir.path() / "installers");
    put(path() / "vesk-kestrin-mac-2.dmg", std::string(3'000'000, 'm'));
    put(path() / "vesk-kestrin-native-5.apk", std::string(1'500'000, 'a'));
    // The Mac artefact carries no byte count while the Android one does. The list expected further
    // down still shows 3000000 for the Mac file, so that figure has to come from the file in the
    // cache.
    mac = {"mac", "vesk-kestrin-mac-2.dmg", "https://x/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg",
           offer::sha256_file(path() / "vesk-kestrin-mac-2.dmg"), std::nullopt};
    apk = {"android", "vesk-kestrin-native-5.apk", "https://x/vesk-kestrin-native/vesk-kestrin-native-5.apk",
           offer::sha256_file(path() / "vesk-kestrin-native-5.apk"), 1'500'000};
  }
  fs::path path() const { return dir.path() / "installers"; }
  std::vector<Artefact> both() const { return {mac, apk}; }

  TempFolder dir;
  Artefact mac, apk;
};

// A volume whose mount is a folder of its own under `root`.
InstallerVolume volume(const TempFolder& root, const std::string& name, bool writable = true,
                       std::int64_t free_bytes = -1) {
  // The folder name derives from the volume name, so two calls with one name under one root
  // describe the same mount.
  const fs::path mount = root.path() / ("mnt-" + name);
  fs::create_directories(mount);
  // The id is "uuid-" plus the name, which is the form the stored "not now" list is checked
  // against. A free space of -1 means that no figure is known.
  return {"uuid-" + name, name, mount.string(), writable, free_bytes};
}

// Polls every 5 ms. The predicate is tried before the clock is looked at, so it runs at least once
// even with a zero wait, and false comes back only after a failed try past the deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = kestrin_test::kPatience) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Null when the state is not Offered. The pointer leads into `s`, so with a temporary state it may
// be used only within the same expression, as in `*offered(o->state())`, and must not be kept.
const InstallerVolume* offered(const OfferState& s) {
  const auto* o = std::get_if<OfferState::Offered>(&s.value);
  return o ? &o->volume : nullptr;
}

// Gives each test its own volumes root, cache and fakes. Offerers made within one test share the
// host, the store and the notes, so what one of them dismisses is stored for the next.
class InstallerOffer : public ::testing::Test {
 protected:
  // Without a `prepare` of its own, a test gets one that hands back both cached artefacts at once,
  // with no download. That lambda and the offerer lean on the fixture's cache, so the offerer must
  // not outlive the test.
  vesk::kit::ffi::Ref<recover::InstallerOfferer> make(recover::InstallerOfferer::Prepare prepare = {},
                                                       recover::InstallerOfferer::Hooks hooks = {}) {
    if (!prepare) prepare = [this](const fs::path&) { return cache.both(); };
    return recover::InstallerOfferer::with(host, prefs, cache.path(), std::move(prepare),
                                           std::optional<std::shared_ptr<recover::OfferNotify>>(notes),
                                           std::move(hooks));
  }
  // Waits for the state to leave Copying. It is also true straight away when no copy was ever
  // started, so the caller still has to check for Done or Failed.
  bool settled(recover::InstallerOfferer& o) {
    return eventually([&] { return !std::holds_alternative<OfferState::Copying>(o.state().value); });
  }

  TempFolder root;
  Cache cache;
  std::shared_ptr<Volumes> host = std::make_shared<Volumes>();
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>();
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
};

// The configuration stick and the read-only volume come first in the list and are passed over, so
// A is the first eligible one. Each "not now" adds one id to the stored list, and the next look
// moves on to the next volume that is not in it.
TEST_F(InstallerOffer, OffersTheFirstEligibleVolumeAndRemembersNotNow) {
  const InstallerVolume stick = volume(root, "VESKCFG");
  const InstallerVolume read_only = volume(root, "RO", false);
  const InstallerVolume a = volume(root, "A");
  const InstallerVolume b = volume(root, "B");
  host->set({stick, read_only, a, b});
  const auto o = make();
  o->tick();
  // `offered` may return null, so this has to stop the test before the next line dereferences it.
  ASSERT_TRUE(offered(o->state()));
  EXPECT_EQ(*offered(o->state()), a);
  o->not_now();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  EXPECT_EQ(prefs->values["installer_offer_not_now"], "uuid-A");
  o->tick();
  ASSERT_TRUE(offered(o->state()));
  EXPECT_EQ(*offered(o->state()), b);
  o->not_now();
  o->not_now();  // Idle: nothing more
  EXPECT_EQ(prefs->values["installer_offer_not_now"], "uuid-A,uuid-B");
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
}

// The stored text splits at its commas into "", "uuid-A", "", " uuid-B" and "". The three empty
// pieces go, and the leading space of the last id stays, which makes it a different id from the
// one volume B has.
TEST_F(InstallerOffer, DismissedListDropsEmptyPiecesAndTrimsNothing) {
  prefs->values["installer_offer_not_now"] = ",uuid-A,, uuid-B,";
  const auto o = make();
  EXPECT_EQ(o->dismissed(), (std::vector<std::string>{"uuid-A", " uuid-B"}));
  host->set({volume(root, "A"), volume(root, "B")});
  o->tick();
  ASSERT_TRUE(offered(o->state()));
  EXPECT_EQ(offered(o->state())->name, "B");  // " uuid-B" is not "uuid-B"
}

TEST_F(InstallerOffer, OfferFollowsTheListAndFallsBackToIdle) {
  const InstallerVolume a = volume(root, "A");
  const InstallerVolume b = volume(root, "B");
  const auto o = make();
  host->set({a});
  o->tick();
  EXPECT_EQ(*offered(o->state()), a);
  InstallerVolume b_first = b;
  // A is still listed, but B now comes before it. The offer is worked out anew on each look, so it
  // moves to B.
  host->set({b_first, a});
  o->tick();
  EXPECT_EQ(*offered(o->state()), b);
  host->set({});
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  o->copy();  // Idle: nothing
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
}

// Reserved names match by exact case, so "VESKCFG" is refused and "veskcfg" is not. A marker path
// counts whether it is a folder or a plain file, and a "vesk" folder without "apps" in it does not
// count.
TEST(InstallerSkip, RefusesReadOnlyReservedAndHoldingVolumes) {
  TempFolder root;
  // Makes a volume holding one entry. The entry's parent folders are made first, so
  // "vesk-restore/apps" can be a plain file inside a real folder.
  const auto with = [&](const std::string& name, const std::string& entry, bool folder) {
    InstallerVolume v = volume(root, name);
    if (!entry.empty()) {
      fs::create_directories(fs::path(v.mount) / fs::path(entry).parent_path());
      if (folder) {
        fs::create_directories(fs::path(v.mount) / entry);
      } else {
        put(fs::path(v.mount) / entry, "x");
      }
    }
    return v;
  };
  const struct {
    InstallerVolume v;
    bool skipped;
  } cases[] = {
      {volume(root, "RO", false), true},
      {volume(root, "ROZIDAR-BACKUP"), true},
      {volume(root, "CIDATA"), true},
      {volume(root, "VESKCFG"), true},
      {volume(root, "veskcfg"), false},
      {volume(root, "Rozidar-Backup"), false},
      {with("Apps", "vesk/apps", true), true},
      {with("RestoreApps", "vesk-restore/apps", false), true},
      {with("Held", "VESK Kestrin installers", false), true},
      {with("Vesk", "vesk/other", true), false},
      {volume(root, "Plain"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recover::installer_skip(c.v), c.skipped) << c.v.name;
  }
}

// Follows a copy from offer to Done. The 10,000,000 free bytes are above the 5,500,000 that the
// two installers need, so the space check runs and passes.
TEST_F(InstallerOffer, CopyWritesBothInstallersTheListAndTellsTheShell) {
  const InstallerVolume a = volume(root, "A", true, 10'000'000);
  host->set({a});
  const auto o = make();
  o->tick();
  o->copy();
  ASSERT_TRUE(settled(*o));
  // The state is kept in a local because `done` points into it and is used several times below.
  const OfferState state = o->state();
  const auto* done = std::get_if<OfferState::Done>(&state.value);
  ASSERT_TRUE(done) << "not done";
  EXPECT_EQ(done->volume, a);
  EXPECT_EQ(done->files, (std::vector<std::string>{"vesk-kestrin-mac-2.dmg", "vesk-kestrin-native-5.apk"}));
  const fs::path folder = fs::path(a.mount) / "VESK Kestrin installers";
  EXPECT_EQ(slurp(folder / "vesk-kestrin-mac-2.dmg"), slurp(cache.path() / "vesk-kestrin-mac-2.dmg"));
  EXPECT_EQ(slurp(folder / "vesk-kestrin-native-5.apk"), slurp(cache.path() / "vesk-kestrin-native-5.apk"));
  // Compared byte for byte, so the order of the entries, the spacing and the final newline are all
  // part of the format.
  EXPECT_EQ(slurp(folder / "installers.json"),
            "[\n  {\"app\":\"mac\",\"file\":\"vesk-kestrin-mac-2.dmg\",\"sha256\":\"" + cache.mac.sha256 +
                "\",\"bytes\":3000000},\n  {\"app\":\"android\",\"file\":\"vesk-kestrin-native-5.apk\",\"sha256\":\"" +
                cache.apk.sha256 + "\",\"bytes\":1500000}\n]\n");
  EXPECT_EQ(notes->taken(), (std::vector<std::pair<std::string, std::string>>{
                                {"Installers copied", "VESK Kestrin installers are on A."}}));
  // Done stays while the volume is listed, then goes; the volume now holds the apps and is not offered.
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Done>(o->state().value));
  host->set({});
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  host->set({a});
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
}

// One artefact is not enough: the copy goes ahead only with both. It fails before it touches the
// volume, so not even the installers folder is made.
TEST_F(InstallerOffer, OnlyOneInstallerReadyFailsAndWritesNothing) {
  const InstallerVolume a = volume(root, "A");
  host->set({a});
  const auto o = make([this](const fs::path&) { return std::vector<Artefact>{cache.mac}; });
  o->tick();
  o->copy();
  ASSERT_TRUE(settled(*o));
  EXPECT_EQ(o->state(), OfferState(OfferState::Failed{
                            a, "VESK Kestrin could not get both installers from media.vesk.app just now. Check the "
                               "internet connection and try again."}));
  EXPECT_TRUE(fs::is_empty(a.mount));
  EXPECT_TRUE(notes->taken().empty());
  // Failed stays while the volume is listed; "not now" dismisses it.
  o->tick();
  EXPECT_TRUE(std::holds_alternative<OfferState::Failed>(o->state().value));
  o->not_now();
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  EXPECT_EQ(prefs->values["installer_offer_not_now"], "uuid-A");
}

// The prepare step blocks on a mutex the test holds, which keeps the state at Copying for as long
// as the test needs, without relying on timing.
TEST_F(InstallerOffer, WhileCopyingALookNeitherAsksNorChanges) {
  const InstallerVolume a = volume(root, "A");
  host->set({a});
  std::mutex gate;
  std::unique_lock held(gate);
  const auto o = make([&](const fs::path&) {
    std::lock_guard wait(gate);
    return cache.both();
  });
  o->tick();
  o->copy();
  // Taken once the copy is under way. The tick below must not raise it.
  const int calls = host->calls;
  // An empty list would turn an ordinary offer into Idle at the next look, so a state that is
  // still Copying shows that the tick left it alone.
  host->set({});
  o->tick();
  o->copy();
  o->not_now();
  EXPECT_EQ(host->calls, calls);
  EXPECT_EQ(o->state(), OfferState(OfferState::Copying{a}));
  held.unlock();
  ASSERT_TRUE(settled(*o));
  EXPECT_TRUE(std::holds_alternative<OfferState::Done>(o->state().value));
}

// A volume check can block for long on a slow or dead drive. `state()` must answer meanwhile, so
// it cannot wait for anything the look holds during the check.
TEST_F(InstallerOffer, StateAnswersWhileAVolumeCheckHangs) {
  host->set({volume(root, "A")});
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> in_check{false};
  recover::InstallerOfferer::Hooks hooks;
  // Runs on the thread that called `tick()`. It first signals that the check has begun and then
  // blocks until the test lets go of the gate.
  hooks.before_skip = [&](const InstallerVolume&) {
    in_check = true;
    std::lock_guard wait(gate);
  };
  const auto o = make({}, std::move(hooks));
  std::thread look([&] { o->tick(); });
  ASSERT_TRUE(eventually([&] { return in_check.load(); }));
  const auto asked = std::chrono::steady_clock::now();
  // The look has not finished, so its result is not published yet and the state is the one from
  // before it.
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  // The gate stays held through the call, so an answer within 50 ms cannot have waited for the
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms);
  held.unlock();
  look.join();
  EXPECT_TRUE(offered(o->state()));
}

// Each callback throws in turn. A failing disk list counts as no volumes, a failing notification
// does not turn Done into a failure, and a throwing prepare step ends in Failed with the
// exception's own text.
TEST_F(InstallerOffer, FailingCallbacksAreSurvived) {
  const InstallerVolume a = volume(root, "A");
  host->set({a});
  const auto o = make();
  o->tick();
  host->fail = true;
  o->tick();  // no volumes
  EXPECT_TRUE(std::holds_alternative<OfferState::Idle>(o->state().value));
  host->fail = false;
  o->tick();
  notes->fail = true;
  o->copy();
  ASSERT_TRUE(settled(*o));
  EXPECT_TRUE(std::holds_alternative<OfferState::Done>(o->state().value));

  const InstallerVolume b = volume(root, "B");
  // A new volume is needed: A holds the installers folder by now and would not be offered.
  host->set({b});
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  const auto thrown = make([](const fs::path&) -> std::vector<Artefact> { throw std::runtime_error("disk full"); });
  thrown->tick();
  thrown->copy();
  ASSERT_TRUE(settled(*thrown));
  EXPECT_EQ(thrown->state(), OfferState(OfferState::Failed{b, "disk full"}));
}

// The second `start()` must not add a second watcher, and a `start()` after `stop()` must not
// bring one back. The single call counted at the end covers both, since the one watcher looks once
// at its start and not again within the test's time.
TEST_F(InstallerOffer, WatcherLooksAtOnceAndStopsForGood) {
  host->set({volume(root, "A")});
  const auto o = make();
  o->start();
  o->start();
  ASSERT_TRUE(eventually([&] { return offered(o->state()) != nullptr; }));
  o->stop();
  std::this_thread::sleep_for(100ms);  // a stop ends the watcher within 50 ms
  const int calls = host->calls;
  o->start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host->calls, calls);
  EXPECT_EQ(calls, 1);
}

// copy_into's outcomes, one volume each.
class CopyInto : public InstallerOffer {
 protected:
  // The copies' working files (a dot, the name, ".part-", a run's own id) in a folder.
  static std::vector<std::string> working_files(const fs::path& dir) {
    // Directory order is unspecified, so the names are sorted before anyone compares them.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".part") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path folder(const InstallerVolume& v) const { return fs::path(v.mount) / "VESK Kestrin installers"; }
  // Runs one copy and reduces its result to a line: the failure message, or an empty string when
  // it counted as copied.
  std::string line(const InstallerVolume& v, const std::vector<Artefact>& ready) {
    auto got = offer::copy_into(v, ready, cache.path());
    if (auto* failure = std::get_if<std::string>(&got)) return *failure;
    return "";
  }
};

TEST_F(CopyInto, FailureLines) {
  const InstallerVolume plain = volume(root, "Plain");
  InstallerVolume file_mount = volume(root, "File");
  // The mount path now leads to a plain file, so no folder can be made beneath it.
  fs::remove(file_mount.mount);
  put(file_mount.mount, "not a folder");
  const InstallerVolume lacking = volume(root, "Lacking");
  Artefact wrong = cache.mac;
  // Of the right length but not the digest of the Mac file, so the copy's read-back check has to
  // reject it.
  wrong.sha256 = std::string(64, '0');
  const InstallerVolume taken = volume(root, "Taken");
  fs::create_directories(folder(taken));
  // The Mac installer comes before this one in the list, so it is already copied when the clash is
  // found. That is why it is expected to be there afterwards while the list is not.
  put(folder(taken) / "vesk-kestrin-native-5.apk", "another file");
  // The need is 4,500,000 for the files plus 1,000,000 to spare, or 5,500,000. The next case is a
  // single byte short of it; both messages show whole megabytes, so they read "5 MB free" against
  // "need 5 MB".
  const InstallerVolume small = volume(root, "Small", true, 5'000'000);
  const InstallerVolume exact = volume(root, "Exact", true, 5'499'999);

  const struct {
    InstallerVolume v;
    std::vector<Artefact> ready;
    std::string line;
  } cases[] = {
      {plain, {}, "There is nothing to copy yet."},
      {file_mount, cache.both(), "File would not let VESK Kestrin write to it. Nothing was copied."},
      {lacking, {wrong, cache.apk},
       "The copy of vesk-kestrin-mac-2.dmg did not read back the same, so it was removed. Try again, or use another "
       "drive."},
      {taken, cache.both(),
       "vesk-kestrin-native-5.apk is already on Taken with different contents, so it was left alone. Nothing was "
       "replaced."},
      {small, cache.both(), "Small has 5 MB free; the installers need 5 MB."},
      {exact, cache.both(), "Exact has 5 MB free; the installers need 5 MB."},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.v, c.ready), c.line) << c.v.name;

  // What failed left no temporary file and replaced nothing; the installer before the failure stays.
  EXPECT_EQ(working_files(folder(lacking)), std::vector<std::string>{});
  EXPECT_EQ(slurp(folder(taken) / "vesk-kestrin-native-5.apk"), "another file");
  EXPECT_TRUE(fs::exists(folder(taken) / "vesk-kestrin-mac-2.dmg"));
  EXPECT_FALSE(fs::exists(folder(taken) / "installers.json"));
  EXPECT_TRUE(installer_skip(taken));  // its folder stays, so it is not offered again
}

TEST_F(CopyInto, SpaceCheckAndReuse) {
  // 4,500,000 bytes need 5,500,000 in all; exactly that much is enough, and no figure means no check.
  for (const std::int64_t free_bytes : {std::int64_t{5'500'000}, std::int64_t{-1}}) {
    const InstallerVolume v = volume(root, "V" + std::to_string(free_bytes), true, free_bytes);
    const auto got = offer::copy_into(v, cache.both(), cache.path());
    // The message after `<<` is evaluated only when the assertion fails, and then the variant does
    // hold a string, so `std::get` does not throw on success.
    ASSERT_TRUE(std::holds_alternative<offer::Copied>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<offer::Copied>(got).folder, folder(v).string());
  }
  // One installer already there with the right digest: only the other is copied; an existing list stays.
  const InstallerVolume v = volume(root, "Half");
  fs::create_directories(folder(v));
  fs::copy_file(cache.path() / "vesk-kestrin-mac-2.dmg", folder(v) / "vesk-kestrin-mac-2.dmg");
  // Compared again after the copy: an unchanged time shows that the file was reused and not
  // written a second time.
  const auto before = fs::last_write_time(folder(v) / "vesk-kestrin-mac-2.dmg");
  put(folder(v) / "installers.json", "kept as it is");
  const auto got = offer::copy_into(v, cache.both(), cache.path());
  ASSERT_TRUE(std::holds_alternative<offer::Copied>(got));
  // The result names both installers, including the one that was already there.
  EXPECT_EQ(std::get<offer::Copied>(got).files,
            (std::vector<std::string>{"vesk-kestrin-mac-2.dmg", "vesk-kestrin-native-5.apk"}));
  EXPECT_EQ(fs::last_write_time(folder(v) / "vesk-kestrin-mac-2.dmg"), before);
  // A list that exists is not rewritten, whatever it says.
  EXPECT_EQ(slurp(folder(v) / "installers.json"), "kept as it is");
  EXPECT_EQ(slurp(folder(v) / "vesk-kestrin-native-5.apk"), slurp(cache.path() / "vesk-kestrin-native-5.apk"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder(v))) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"installers.json", "vesk-kestrin-mac-2.dmg",
                                               "vesk-kestrin-native-5.apk"}));
}

// A write onto the volume that fails (the file cannot grow past a limit, as on a full drive) leaves neither a
// working file nor a list that a later copy would take as written; another run's working file is never touched.
TEST_F(CopyInto, AFailedWriteLeavesNothingAndNeverTouchesAnotherRunsWorkingFile) {
  const InstallerVolume v = volume(root, "Full");
  fs::create_directories(folder(v));
  // Has the shape of a working file for the same installer but another run's id, so a cleanup that
  // went by the pattern alone would delete it.
  const fs::path others = folder(v) / ".vesk-kestrin-mac-2.dmg.part-another-run";
  put(others, "half of another copy");
  {
    // The limit lies below the 3,000,000 bytes of the Mac file, so the first installer breaks off
    // partway. The block ends the limit before the checks that follow.
    const testing_support::FileSizeLimit full(1'000'000);
    EXPECT_EQ(line(v, cache.both()), "Could not write to Full: File too large. Nothing was replaced.");
  }
  EXPECT_EQ(working_files(folder(v)), std::vector<std::string>{others.filename().string()});
  EXPECT_FALSE(fs::exists(folder(v) / "vesk-kestrin-mac-2.dmg"));
  EXPECT_FALSE(fs::exists(folder(v) / "installers.json"));
  {
    // Here the data is written in full and only the rename to the final name fails. The working
    // file must still go, and the final name must not appear.
    const testing_support::FailingCall failing(testing_support::FileCall::Rename, "/vesk-kestrin-mac-2.dmg", EIO);
    EXPECT_EQ(line(v, cache.both()), "Could not finish vesk-kestrin-mac-2.dmg on Full.");
    EXPECT_EQ(failing.failed(), 1);
  }
  EXPECT_EQ(working_files(folder(v)), std::vector<std::string>{others.filename().string()});
  EXPECT_FALSE(fs::exists(folder(v) / "vesk-kestrin-mac-2.dmg"));

  // The installers are there now; the list's write fails halfway (limit below its size): no list is left, and the
  // next copy writes it whole.
  fs::copy_file(cache.path() / cache.mac.name, folder(v) / cache.mac.name);
  fs::copy_file(cache.path() / cache.apk.name, folder(v) / cache.apk.name);
  {
    // Both installers are in place with matching digests, so the list is all that is left to
    // write, and it is longer than 40 bytes. The copy still counts as done, hence the empty line.
    const testing_support::FileSizeLimit full(40);
    EXPECT_EQ(line(v, cache.both()), "");
  }
  EXPECT_FALSE(fs::exists(folder(v) / "installers.json"));
  EXPECT_EQ(line(v, cache.both()), "");
  EXPECT_EQ(slurp(folder(v) / "installers.json"), offer::installers_json(cache.both(), cache.path()));
  // Checked after four runs on this folder: two that failed, one that lost its list and one that
  // went through.
  EXPECT_EQ(slurp(others), "half of another copy");
  EXPECT_EQ(working_files(folder(v)), std::vector<std::string>{others.filename().string()});
}

// Two copies onto one volume at once, 20 rounds: both count as copied, the installers and the list are whole, and no
// working file is left.
TEST_F(CopyInto, TwoCopiesAtOnceOntoOneVolumeBothEndWhole) {
  TempFolder small_dir;
  const fs::path small = small_dir.path();
  put(small / "vesk-kestrin-mac-2.dmg", std::string(40'000, 'm'));
  put(small / "vesk-kestrin-native-5.apk", std::string(20'000, 'a'));
  Artefact mac = cache.mac;
  // These files differ from the fixture's, so digests and sizes must be set anew; otherwise each
  // copy would fail its read-back check. The Mac artefact has no byte count to change.
  mac.sha256 = offer::sha256_file(small / mac.name);
  Artefact apk = cache.apk;
  apk.sha256 = offer::sha256_file(small / apk.name);
  apk.bytes = 20'000;
  const std::vector<Artefact> ready{mac, apk};
  for (int round = 0; round < 20; ++round) {
    // A fresh volume each round, so both runs start without an installers folder and race to make
    // it.
    const InstallerVolume v = volume(root, "Race" + std::to_string(round));
    // Each thread writes an element of its own, and both are read only after the join, so no lock
    // is needed.
    std::variant<offer::Copied, std::string> got[2];
    std::thread other([&] { got[1] = offer::copy_into(v, ready, small); });
    got[0] = offer::copy_into(v, ready, small);
    other.join();
    for (const auto& g : got) {
      ASSERT_TRUE(std::holds_alternative<offer::Copied>(g)) << "round " << round << ": " << std::get<std::string>(g);
    }
    EXPECT_EQ(slurp(folder(v) / mac.name), slurp(small / mac.name)) << round;
    EXPECT_EQ(slurp(folder(v) / apk.name), slurp(small / apk.name)) << round;
    EXPECT_EQ(slurp(folder(v) / "installers.json"), offer::installers_json(ready, small)) << round;
    EXPECT_EQ(working_files(folder(v)), std::vector<std::string>{}) << round;
  }
}

// The installer cache under every change of its folder, through the offerer: made with a relative folder and the
// process's folder changed before the copy, the installers still come from where it was made; the cache folder
// deleted and made again under a living offerer. Each copy ends Done with the installers whole on the volume and no
// working file left, and nothing lands anywhere else. A volume whose folder's flush fails never ends Done: the
// copy fails with the line that the installer could not be finished, and no working file is left.
TEST_F(InstallerOffer, TheCacheHoldsUnderEveryChangeOfItsFolder) {
  const fs::path before = fs::current_path();
  const fs::path decoy = root.path() / "decoy";
  fs::create_directories(decoy / "installers");
  std::vector<fs::path> given;
  // Records the folder the offerer hands to its prepare step. The test reads the record only once
  // the copy has settled.
  const auto real_cache = [&](const fs::path& dir) {
    given.push_back(dir);
    return std::vector<Artefact>{cache.mac, cache.apk};
  };
  // The order matters: the offerer is made while "installers" means the real cache, and only then
  // does the process move to the decoy. The decoy has an empty "installers" folder of its own, so
  // a path resolved late would find a folder there, but no files.
  fs::current_path(cache.dir.path());
  const auto o = recover::InstallerOfferer::with(host, prefs, "installers", real_cache, std::nullopt);
  fs::current_path(decoy);
  // Copies onto a new volume of that name; the failure line when the copy did not end Done.
  const auto copy_onto = [&](const std::string& name) -> std::string {
    const InstallerVolume v = volume(root, name);
    host->set({v});
    o->tick();
    o->copy();
    // An EXPECT, since the ASSERT macros return nothing and cannot be used in a lambda that
    // returns a string.
    EXPECT_TRUE(settled(*o));
    const fs::path folder = fs::path(v.mount) / "VESK Kestrin installers";
    const OfferState state = o->state();
    const auto* failed = std::get_if<OfferState::Failed>(&state.value);
    if (failed == nullptr) {
      EXPECT_TRUE(std::holds_alternative<OfferState::Done>(state.value)) << name;
      EXPECT_EQ(slurp(folder / cache.mac.name), slurp(cache.path() / cache.mac.name)) << name;
      EXPECT_EQ(slurp(folder / cache.apk.name), slurp(cache.path() / cache.apk.name)) << name;
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
    // An empty list sends Done or Failed back to Idle, so the next call starts afresh with its own
    // volume.
    host->set({});
    o->tick();
    return failed ? failed->message : "";
  };
  const auto copied_onto = [&](const std::string& name) { EXPECT_EQ(copy_onto(name), "") << name; };
  copied_onto("AfterChdir");
  // The current folder belongs to the whole process. It is put back before the ASSERT below, which
  // could leave the test early.
  fs::current_path(before);
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given.back(), cache.path());
  EXPECT_TRUE(fs::is_empty(decoy / "installers"));

  // Read into memory before the folder is deleted. The same bytes go back under the same names, so
  // the digests in the artefacts stay valid.
  const std::string mac = slurp(cache.path() / cache.mac.name);
  const std::string apk = slurp(cache.path() / cache.apk.name);
  fs::remove_all(cache.path());
  fs::create_directories(cache.path());
  put(cache.path() / cache.mac.name, mac);
  put(cache.path() / cache.apk.name, apk);
  copied_onto("Remade");

  {
    // Only the flush of the installers folder fails. The data itself is written, yet the copy must
    // not report success while the folder's entries may not have reached the disk.
    const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/VESK Kestrin installers", EIO);
    EXPECT_EQ(copy_onto("FlushFails"), "Could not finish " + cache.mac.name + " on FlushFails.");
    EXPECT_GE(failing.failed(), 1);
  }
}

}  // namespace
