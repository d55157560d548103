// The installers' download cache against the loopback peer: both feeds read, each installer downloaded,
// checked by its SHA-256 and size, older versions pruned, and a download never larger than its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "kit/net/http.h"
#include "src/recover/installer_cache.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace offer = kestrin::recover::installer_offer;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempFolder;

// The number in each name stands for its version: the tests put files with lower numbers in the
// cache to see them pruned. The Android index built below states versionCode 5 to match the 5
// here.
constexpr const char* kMac = "vesk-kestrin-mac-2.dmg";
constexpr const char* kApk = "vesk-kestrin-native-5.apk";

// The expected digest comes from the system's sha256sum tool, not from the code under test. Its
// output starts with the 64 hex digits, followed by the file name.
std::string sha256sum(const fs::path& file) {
  return recover_test::run("sha256sum " + recover_test::quote(file.string())).out.substr(0, 64);
}

std::vector<std::string> names(const std::vector<kestrin::recover::Artefact>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.name);
  return out;
}

// A directory is listed in no fixed order; sorting lets tests compare the whole content with a
// literal list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The two installers' files and a feed over them; each test shapes the routes it serves.
class InstallerCache : public ::testing::Test {
 protected:
  InstallerCache() {
    fs::create_directories(files_ / "src");
    fs::create_directories(cache());
    // The contents make a file of 300,009 bytes here and one of 200,015 below. The tables in the
    // later tests use 300,009 as a literal, so changing this text means changing them too.
    put(mac_file(), std::string(300'000, 'm') + "mac image");
    put(apk_file(), std::string(200'000, 'a') + "android package");
    // Taken after both files are written. Both feeds quote these digests, so a test makes a
    // download fail by changing the answer and not the digest.
    mac_sha_ = sha256sum(mac_file());
    apk_sha_ = sha256sum(apk_file());
  }

  fs::path mac_file() const { return files_ / "src" / kMac; }
  fs::path apk_file() const { return files_ / "src" / kApk; }

  // With an empty length the attribute is left out altogether, which is how a feed that states no
  // size is made.
  std::string appcast(const std::string& base, const std::string& length = "") const {
    return "<rss><item><enclosure url=\"" + base + "/vesk-kestrin-mac/" + kMac + "\" vesk:sha256=\"" +
           mac_sha_ + "\"" + (length.empty() ? "" : " length=\"" + length + "\"") + "/></item></rss>";
  }
  // The size is put in without quotes, as a JSON number, and the key is left out when it is empty.
  std::string index(const std::string& size = "") const {
    return R"({"packages":{"net.vesk.kestrin.native":{"versions":[{"manifest":{"versionCode":5},"file":{"name":")" +
           std::string(kApk) + R"(","sha256":")" + apk_sha_ + "\"" +
           (size.empty() ? "" : ",\"size\":" + size) + "}}]}}}";
  }

  // The peer with these routes; the n-th request of a path gets the n-th case's answer, the last repeating.
  struct Served {
    std::string appcast;  // empty: 404
    std::string index;
    std::string mac_answer = "";  // a route answer object; empty: the file
    std::string apk_answer = "";
  };
  using Feeds = std::function<std::vector<Served>(const std::string& base)>;
  // The feeds function is called twice. The first call, with an empty base, gives the number of
  // cases and their custom answers, which go into the routes; the second, with the real base,
  // gives the feed texts. It must therefore return the same number of cases and the same answers
  // both times, and only the feed texts may depend on the base.
  std::unique_ptr<kestrin_test::HttpPeer> serve(const Feeds& feeds) {
    // The base is only known once the peer listens, so the feeds go in files the routes name.
    const std::vector<Served> shape = feeds("");
    std::string appcasts, indexes, macs, apks;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const std::string sep = i == 0 ? "" : ",";
      const fs::path appcast_file = files_ / ("appcast-" + std::to_string(i) + ".xml");
      const fs::path index_file = files_ / ("index-" + std::to_string(i) + ".json");
      const auto answer = [](const std::string& custom, const fs::path& file) {
        return custom.empty() ? "{\"file\":\"" + file.string() + "\"}" : custom;
      };
      // An empty appcast is a 404, decided in the first call.
      appcasts += sep + (shape[i].appcast.empty() ? std::string("{\"status\":404}")
                                                  : "{\"file\":\"" + appcast_file.string() + "\"}");
      // An empty index is not a 404: it is served as an empty file, which can't be parsed and so
      // offers no Android installer.
      indexes += sep + "{\"file\":\"" + index_file.string() + "\"}";
      macs += sep + answer(shape[i].mac_answer, mac_file());
      apks += sep + answer(shape[i].apk_answer, apk_file());
    }
    // Each path has its own list of answers. A test that runs one case after another stays in step
    // only if every run asks for a path once, or if the answers for that path are all alike.
    const std::string routes = "{\"/vesk-kestrin-mac/appcast.xml\":[" + appcasts +
                               "],\"/vesk-kestrin-native/index-v2.json\":[" + indexes + "],\"/vesk-kestrin-mac/" +
                               kMac + "\":[" + macs + "],\"/vesk-kestrin-native/" + kApk + "\":[" + apks + "]}";
    auto peer = std::make_unique<kestrin_test::HttpPeer>(
        kestrin_test::HttpPeer::Routes{recover_test::write_routes(files_.path(), routes)});
    // The files the routes name are filled only now. No request can come too early, because the
    // test gets the peer when this function returns.
    const std::vector<Served> real = feeds(peer->base());
    for (std::size_t i = 0; i < real.size(); ++i) {
      put(files_ / ("appcast-" + std::to_string(i) + ".xml"), real[i].appcast);
      put(files_ / ("index-" + std::to_string(i) + ".json"), real[i].index);
    }
    return peer;
  }

  std::vector<kestrin::recover::Artefact> prepare(const std::string& base, offer::CacheLimits limits = {}) {
    // Cleared so that lines_ holds the progress of this run alone; an empty list afterwards means
    // nothing was downloaded.
    lines_.clear();
    return offer::prepare(cache(), base, [&](const std::string& line) { lines_.push_back(line); }, limits);
  }

  fs::path cache() const { return files_ / "cache" / "installers"; }
  // The working files of downloads left in the cache: none once a run ends, whatever became of it.
  std::vector<std::string> parts_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep this from throwing: a missing or unreadable cache folder gives an
    // empty list.
    for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".part") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TempFolder files_;
  std::string mac_sha_, apk_sha_;
  std::vector<std::string> lines_;
};

TEST_F(InstallerCache, DownloadsBothPrunesOlderMacFilesAndReusesWhatIsCached) {
  const auto peer = serve([&](const std::string& base) { return std::vector{Served{appcast(base), index()}}; });
  // The folder's name begins like an old Mac installer, so pruning by name alone would hit it.
  fs::create_directories(cache() / "vesk-kestrin-mac-old-folder");
  put(cache() / "vesk-kestrin-mac-1.dmg", "old mac");
  put(cache() / "vesk-kestrin-native-4.apk", "old android");
  put(cache() / "notes.txt", "kept");

  const auto first = prepare(peer->base());
  // The order counts: the Mac installer comes first, then the Android one.
  EXPECT_EQ(names(first), (std::vector<std::string>{kMac, kApk}));
  EXPECT_EQ(first[0].app, "mac");
  EXPECT_EQ(lines_, (std::vector<std::string>{std::string("Downloading ") + kMac, std::string("Downloading ") + kApk}));
  EXPECT_EQ(slurp(cache() / kMac), slurp(mac_file()));
  EXPECT_EQ(slurp(cache() / kApk), slurp(apk_file()));
  // The new Mac installer removed the old Mac file only; the folder and other files stay; the Android
  // download pruned its own older file.
  EXPECT_EQ(listing(cache()), (std::vector<std::string>{"notes.txt", "vesk-kestrin-mac-2.dmg",
                                                        "vesk-kestrin-mac-old-folder", "vesk-kestrin-native-5.apk"}));

  // The log's length before the second run marks where its entries will begin. Searching from
  // there skips the first run's download, which is in the log too.
  const std::string before = recover_test::peer_log(peer->base());
  const auto second = prepare(peer->base());
  EXPECT_EQ(names(second), (std::vector<std::string>{kMac, kApk}));
  EXPECT_TRUE(lines_.empty());
  const std::string after = recover_test::peer_log(peer->base());
  EXPECT_EQ(after.find(std::string("/") + kMac, before.size()), std::string::npos) << "downloaded again";
}

TEST_F(InstallerCache, NewMacInstallerLeavesTheAndroidFilesAlone) {
  // The empty index leaves no Android offer, so only the Mac half of the run downloads and prunes.
  // The two older packages must both survive it.
  const auto peer = serve([&](const std::string& base) { return std::vector{Served{appcast(base), ""}}; });
  put(cache() / "vesk-kestrin-mac-1.dmg", "old mac");
  put(cache() / "vesk-kestrin-native-1.apk", "android");
  put(cache() / "vesk-kestrin-native-2.apk", "android");
  EXPECT_EQ(names(prepare(peer->base())), (std::vector<std::string>{kMac}));
  EXPECT_EQ(listing(cache()), (std::vector<std::string>{"vesk-kestrin-mac-2.dmg", "vesk-kestrin-native-1.apk",
                                                        "vesk-kestrin-native-2.apk"}));
}

TEST_F(InstallerCache, AMissingFeedStillYieldsTheOtherInstaller) {
  const auto peer = serve([&](const std::string&) { return std::vector{Served{"", index()}}; });
  EXPECT_EQ(names(prepare(peer->base())), (std::vector<std::string>{kApk}));
}

TEST_F(InstallerCache, DropsWhatDoesNotVerifyAndKeepsTheFileUnderItsName) {
  // Row n shapes the n-th answer, so the rows must be run in this order. In the first row the real
  // file of 300,009 bytes is served and only the feed's size of 5 is wrong; in the last, 1,000 of
  // 300,009 bytes arrive.
  const struct {
    const char* what;
    std::string mac_answer;
    std::string length;
  } cases[] = {
      {"size differs from the feed", "", "5"},
      {"digest differs", R"({"body":"something else"})", ""},
      {"404", R"({"status":404,"body":"gone"})", ""},
      {"cut short", R"({"length":300009,"cut_at":1000})", ""},
  };
  const auto peer = serve([&](const std::string& base) {
    std::vector<Served> served;
    for (const auto& c : cases) {
      served.push_back({appcast(base, c.length), index()});
      served.back().mac_answer = c.mac_answer;
    }
    return served;
  });
  for (const auto& c : cases) {
    // The stale copy has the wrong digest, which forces a download. When that fails, the copy must
    // stay as it was and yet not be reported as ready.
    put(cache() / kMac, "a stale copy");
    EXPECT_EQ(names(prepare(peer->base())), (std::vector<std::string>{kApk})) << c.what;
    EXPECT_EQ(slurp(cache() / kMac), "a stale copy") << c.what;
    EXPECT_EQ(parts_left(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(InstallerCache, CachedFileWithTheRightDigestIsReadyWhateverTheStatedSize) {
  // The stated sizes 7 and 9 are wrong for files of 300,009 and 200,015 bytes. For a file already
  // in the cache the matching digest decides, so neither is downloaded again.
  const auto peer = serve([&](const std::string& base) { return std::vector{Served{appcast(base, "7"), index("9")}}; });
  fs::create_directories(cache());
  fs::copy_file(mac_file(), cache() / kMac);
  fs::copy_file(apk_file(), cache() / kApk);
  EXPECT_EQ(names(prepare(peer->base())), (std::vector<std::string>{kMac, kApk}));
  EXPECT_TRUE(lines_.empty());
}

// An endless body stops at the feed's size, or at the bound when the feed states none.
TEST_F(InstallerCache, AnEndlessDownloadStopsAtItsBound) {
  // The first case is stopped by the feed's size under the default limits, the second by a bound
  // of 1,000,000 bytes because its feed gives no length.
  const struct {
    const char* what;
    std::string length;
    offer::CacheLimits limits;
  } cases[] = {
      {"stated size", "300009", {}},
      {"lowered bound", "", {1'000'000}},
  };
  const auto peer = serve([&](const std::string& base) {
    std::vector<Served> served;
    for (const auto& c : cases) {
      served.push_back({appcast(base, c.length), index()});
      served.back().mac_answer = R"({"endless":true})";
    }
    return served;
  });
  // The peer's record of cut connections grows over the whole test, so each case is measured
  // against the count the one before it left.
  std::size_t cut_seen = 0;
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(names(prepare(peer->base(), c.limits)), (std::vector<std::string>{kApk})) << c.what;
    // The body never ends by itself, so a run that ignored its bound would not finish in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    EXPECT_EQ(parts_left(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(cache() / kMac)) << c.what;
    // The peer saw the connection closed under the body.
    const auto cuts = [&] {
      const std::string cut(vesk::kit::http::exchange("GET", peer->base() + "/_cut", {}, std::nullopt).body);
      std::size_t n = 0;
      // Counts the entries that name the Mac installer; the search goes on one character after
      // each find.
      for (std::size_t at = cut.find(kMac); at != std::string::npos; at = cut.find(kMac, at + 1)) ++n;
      return n;
    };
    std::size_t seen = cuts();
    // The peer may notice the closed connection only after prepare has returned, so the count is
    // polled for up to 100 times 50 ms, about five seconds.
    for (int i = 0; i < 100 && seen == cut_seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = cuts();
    }
    // Exactly one more cut: a download tried again after reaching its bound would show up as two.
    EXPECT_EQ(seen, cut_seen + 1) << c.what;
    cut_seen = seen;
    // An empty cache gives the next case the same start, with nothing left to reuse.
    fs::remove_all(cache());
    fs::create_directories(cache());
  }
}

// The feed's stated size narrows the bound and never widens it: a size over the bound is not fetched at all.
TEST_F(InstallerCache, AStatedSizeOverTheBoundFetchesNothing) {
  // The served file has 300,009 bytes. A stated 300,010 is one over the lowered bound and must
  // stop the run before any request, while 300,009 against the same bound is allowed.
  const struct {
    const char* what;
    std::string length;
    offer::CacheLimits limits;
    bool fetched;
  } cases[] = {
      {"three gigabytes", "3000000000", {}, false},
      {"one byte over a lowered bound", "300010", {300'009}, false},
      {"a negative size", "-1", {}, false},
      {"exactly at the bound", "300009", {300'009}, true},
  };
  const auto peer = serve([&](const std::string& base) {
    std::vector<Served> served;
    // The installer's route serves the file: only the last case ever asks for it.
    for (const auto& c : cases) served.push_back({appcast(base, c.length), index()});
    return served;
  });
  for (const auto& c : cases) {
    const std::string before = recover_test::peer_log(peer->base());
    const auto ready = prepare(peer->base(), c.limits);
    const std::string after = recover_test::peer_log(peer->base());
    // The appcast lies in the same folder on the peer and is requested in each run, so the search
    // needs the installer's full file name.
    const bool asked = after.find(std::string("/vesk-kestrin-mac/") + kMac, before.size()) != std::string::npos;
    EXPECT_EQ(asked, c.fetched) << c.what;
    EXPECT_EQ(fs::exists(cache() / kMac), c.fetched) << c.what;
    // The Android package is ready in every case: its 200,015 bytes fit even under the lowered
    // bound of 300,009.
    EXPECT_EQ(ready.size(), c.fetched ? 2u : 1u) << c.what;
    fs::remove_all(cache());
    fs::create_directories(cache());
  }
}

TEST(InstallerFiles, DigestAndLength) {
  TempFolder dir;
  put(dir / "f", std::string(200'000, 'z'));
  EXPECT_EQ(offer::sha256_file(dir / "f"), sha256sum(dir / "f"));
  EXPECT_EQ(offer::len(dir / "f"), 200'000);
  // A missing file has length 0, the same as an empty one, whereas hashing it throws. Code that
  // must tell the two apart can't rely on len.
  EXPECT_EQ(offer::len(dir / "none"), 0);
  EXPECT_THROW(offer::sha256_file(dir / "none"), std::system_error);
}

// Two runs fill one cache at once (an app and its extension): each downloads into a working file of its own, so
// neither truncates, moves or removes the other's; both end with both installers whole and no working file left.
TEST_F(InstallerCache, TwoRunsAtOnceEachEndWithWholeInstallers) {
  // The single answer for each path repeats, so both runs of every round are served the same feeds
  // and files.
  const auto peer = serve([&](const std::string& base) { return std::vector{Served{appcast(base), index()}}; });
  // Whether the runs collide is a matter of timing, hence the 20 rounds.
  for (int round = 0; round < 20; ++round) {
    // The folder itself is removed, not just its files, so both runs also compete to create it.
    fs::remove_all(cache());
    std::vector<kestrin::recover::Artefact> other;
    std::thread second([&] { other = offer::prepare(cache(), peer->base(), nullptr); });
    const auto mine = offer::prepare(cache(), peer->base(), nullptr);
    // The thread writes other, so it may be read only after the join.
    second.join();
    EXPECT_EQ(names(mine), (std::vector<std::string>{kMac, kApk})) << round;
    EXPECT_EQ(names(other), (std::vector<std::string>{kMac, kApk})) << round;
    EXPECT_EQ(slurp(cache() / kMac), slurp(mac_file())) << round;
    EXPECT_EQ(slurp(cache() / kApk), slurp(apk_file())) << round;
    EXPECT_EQ(parts_left(), std::vector<std::string>{}) << round;
  }
}

// Set only in the environment of the child that the two-process test starts. Its presence tells
// the child test below that it runs as the second process.
constexpr char kChildBase[] = "KESTRIN_INSTALLER_CACHE_BASE";

// The second process: for each cache folder read from its input, one run, answered with the installers it made
// ready.
TEST(InstallerCacheChild, Prepares) {
  const char* base = std::getenv(kChildBase);
  // In an ordinary run of the test program the variable is missing, and this test has nothing to
  // do.
  if (base == nullptr) GTEST_SKIP() << "the second process of the installer cache tests";
  std::string cache;
  // Stops when the input ends; the limit of 100 lines leaves room for the parent's 20 rounds.
  for (int lines = 0; lines < 100 && std::getline(std::cin, cache); ++lines) {
    // The prefix lets the parent pick this line out from what the test framework prints to the
    // same output.
    std::string said = "prepared:";
    for (const auto& name : names(offer::prepare(cache, base, nullptr))) said += " " + name;
    std::printf("%s\n", said.c_str());
    // Output to a pipe is buffered. Without the flush the parent would wait for an answer that
    // still sits in this process.
    std::fflush(stdout);
  }
}

// Two processes fill one fresh cache at once, 20 rounds: both end with both installers, whole, under their names,
// and no working file is left.
TEST_F(InstallerCache, TwoProcessesAtOnceEachEndWithWholeInstallers) {
  const auto peer = serve([&](const std::string& base) { return std::vector{Served{appcast(base), index()}}; });
  kestrin_test::ChildOptions options;
  options.env = {std::string(kChildBase) + "=" + peer->base()};
  // The child is this same test program, found through /proc, with a filter that runs only the
  // test above.
  kestrin_test::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=InstallerCacheChild.Prepares"}, options);
  const std::string both = std::string("prepared: ") + kMac + " " + kApk;
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(cache());
    // The line starts the child's run, and the parent goes straight on to its own, so that the two
    // overlap.
    child.write(cache().string() + "\n");
    const auto mine = offer::prepare(cache(), peer->base(), nullptr);
    // Waiting for the child's answer also orders the steps: the cache is inspected, and removed in
    // the next round, only after both runs are done.
    EXPECT_EQ(child.line_starting("prepared:"), both) << round;
    EXPECT_EQ(names(mine), (std::vector<std::string>{kMac, kApk})) << round;
    EXPECT_EQ(slurp(cache() / kMac), slurp(mac_file())) << round;
    EXPECT_EQ(slurp(cache() / kApk), slurp(apk_file())) << round;
    EXPECT_EQ(parts_left(), std::vector<std::string>{}) << round;
  }
  // Exit code 0 means the child's own test passed as well.
  EXPECT_TRUE(child.finish(std::chrono::seconds(30)).exited_with(0));
}

}  // namespace
