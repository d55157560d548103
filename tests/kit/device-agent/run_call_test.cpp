// Calls on this device over a real tree: the search and the capped read follow no link at any component, and
// the outcome travels inline or is uploaded with a signed PUT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/device-agent/run_call.h"
#include "kit/device-caps/audit.h"
#include "kit/json/json.h"
#include "kit/nostr/nip98.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/api_peer.h"
#include "tests/support/temp_folder.h"

namespace vesk::kit::device_agent {
namespace {

namespace dc = device_caps;
namespace fs = std::filesystem;

// T/home/data with a file, a hard link and links out, a FIFO, a hidden folder and thirteen nested folders;
// T/home/.ssh and T/home/Library/Keychains, which the deny rules cover; T/outside beyond home.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data / ".hid");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "Library" / "Keychains");
    fs::create_directories(t / "outside");
    testing_support::put(data / "a.txt", "alpha");
    testing_support::put(data / ".hid" / "x", "x");
    testing_support::put(home / ".ssh" / "known_hosts", "k");
    testing_support::put(home / "Library" / "Keychains" / "k.txt", "k");
    testing_support::put(t / "outside" / "secret.txt", "secret");
    // A hard link is an ordinary directory entry for the same file, with no link to follow: the
    // search lists it and the read returns "secret".
    fs::create_hard_link(t / "outside" / "secret.txt", data / "hard");
    // The FIFO has no writer, so a plain blocking open for reading would hang.
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(t / "outside", data / "lnk-out");
    fs::create_directory_symlink(home / ".ssh", data / "lnk-ssh");
    fs::create_symlink(t / "outside" / "secret.txt", data / "lnk-file");
    fs::path folder = data;
    for (int i = 1; i <= 13; ++i) {
      // The path grows with each turn: d1, d1/d2 and so on, with d13 thirteen levels below data
      // and f13.txt inside it.
      folder /= "d" + std::to_string(i);
      fs::create_directory(folder);
      testing_support::put(folder / ("f" + std::to_string(i) + ".txt"), "f");
    }
  }

  // Directory order is not fixed, so the names are sorted before they are compared.
  std::vector<std::string> names(const std::string& root, const std::string& query = "") {
    std::vector<std::string> out;
    for (const auto& hit : search_folder(root, query, deny)) out.push_back(hit.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  testing_support::TempFolder tmp;
  // Members initialise in the order they are declared, and each of these paths is built from the
  // one above it.
  fs::path t = tmp.path();
  fs::path home = t / "home";
  fs::path data = home / "data";
  dc::DenyPolicy deny{(t / "home").string()};
};

TEST_F(Tree, SearchFollowsNoLinkAndKeepsItsBounds) {
  // In byte order, as names() sorts. Absent on purpose are the three symlinks, the file x inside
  // .hid (the hidden folder is listed but not entered) and f13.txt, which lies below the depth
  // limit although its folder d13 is listed.
  const std::vector<std::string> from_data = {".hid", "a.txt", "d1",    "d10",    "d11",   "d12",   "d13",
                                              "d2",   "d3",    "d4",    "d5",     "d6",    "d7",    "d8",
                                              "d9",   "f1.txt", "f10.txt", "f11.txt", "f12.txt", "f2.txt",
                                              "f3.txt", "f4.txt", "f5.txt", "f6.txt", "f7.txt", "f8.txt", "f9.txt",
                                              "fifo", "hard"};
  struct Row {
    std::string root;
    std::string query;
    std::vector<std::string> hits;
  };
  // The query ignores case: "F1" finds f1, f10, f11 and f12. A root that is itself a link gives
  // nothing, but in "lnk-out/.." the two parts cancel as text and leave data; resolved through the
  // link it would be the parent of outside. Library gives nothing because its only entry is
  // denied, and a file, a missing folder or a relative path as root gives no hits rather than an
  // error.
  const std::vector<Row> rows = {
      {data.string(), "", from_data},
      {data.string(), "F1", {"f1.txt", "f10.txt", "f11.txt", "f12.txt"}},
      {(data / "lnk-out").string(), "", {}},
      {(data / "lnk-ssh").string(), "", {}},
      {(data / "lnk-out" / "..").string(), "", from_data},
      {(home / "." / "Library").string(), "", {}},
      {(data / "a.txt").string(), "", {}},
      {(t / "missing").string(), "", {}},
      {"relative/path", "", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(names(row.root, row.query), row.hits) << row.root;
  // The hits carry the canonical root's paths.
  const auto hits = search_folder((data / "lnk-out" / ".." / ".").string(), "a.t", deny);
  ASSERT_EQ(hits.size(), 1u);
  // The modified time is compared with itself, which leaves it out of this check; the next line
  // bounds it from below. The 5 is the length of "alpha".
  EXPECT_EQ(hits[0], (Hit{"a.txt", (data / "a.txt").string(), 5, hits[0].modified, false}));
  EXPECT_GT(hits[0].modified, 1'600'000'000);
}

TEST_F(Tree, SearchStopsAtTwoHundredHitsAndFiftyThousandEntries) {
  const fs::path many = t / "many";
  fs::create_directory(many);
  for (int i = 0; i < 250; ++i) std::ofstream(many / ("n" + std::to_string(i)));
  // 250 files match the empty query, and the walk stops at 200.
  EXPECT_EQ(search_folder(many.string(), "", deny).size(), 200u);

  // The only match sits in a folder beside 49,998 files: the 50,000th entry seen.
  const fs::path big = t / "big";
  fs::create_directories(big / "sub");
  std::ofstream(big / "sub" / "needle");
  // These files and the folder sub make 49,999 entries, so needle is the 50,000th if the walk
  // finishes a folder before it enters the ones inside.
  for (int i = 0; i < 49'998; ++i) ::close(::creat((big / ("e" + std::to_string(i))).c_str(), 0600));
  EXPECT_EQ(search_folder(big.string(), "needle", deny).size(), 1u);
  ::close(::creat((big / "one-more").c_str(), 0600));
  // The extra file makes needle the 50,001st entry, one past the limit, so the same query finds
  // nothing.
  EXPECT_TRUE(search_folder(big.string(), "needle", deny).empty());
}

// A walk whose call is no longer wanted (withdrawn while it runs) stops: at the next folder, and within a few
// hundred entries inside a large one.
TEST_F(Tree, SearchStopsOnceItsCallIsNoLongerWanted) {
  const fs::path wide = t / "wide";
  fs::create_directories(wide / "sub");
  for (int i = 0; i < 3000; ++i) ::close(::creat((wide / ("e" + std::to_string(i))).c_str(), 0600));
  std::ofstream(wide / "sub" / "needle");
  int asked = 0;
  // The callback says yes twice and no from the third time on, so the walk has to end before it
  // reaches needle in the subfolder.
  EXPECT_TRUE(search_folder(wide.string(), "needle", deny, [&] { return ++asked < 3; }).empty());
  // Allows one more question after the first no, as the walk unwinds, but not one for each of the
  // 3000 entries.
  EXPECT_LE(asked, 4) << "asked on every entry, or never stopped";
  asked = 0;
  EXPECT_EQ(search_folder(wide.string(), "needle", deny, [&] { return ++asked > 0; }).size(), 1u);
  // 3000 / 256 is 11 in whole numbers: a wanted walk must ask at least that often, or a withdrawal
  // would go unnoticed inside a large folder.
  EXPECT_GE(asked, 3000 / 256);
}

// Flattens the result to one string, "bytes " and the content or the failure code, so a table row
// needs a single comparison.
std::string read_outcome(const std::string& path, std::uint64_t cap) {
  const auto read = read_capped(path, cap);
  if (const auto* failure = std::get_if<ReadFailure>(&read)) return failure->code;
  return "bytes " + std::get<std::string>(read);
}

TEST_F(Tree, ReadCappedOpensBeforeItLooks) {
  struct Row {
    std::string path;
    std::uint64_t cap;
    std::string outcome;
  };
  // The cap is inclusive: the five bytes of "alpha" pass at 5 and fail at 4. A symlink is refused
  // both as the last component and in the middle, and so is "..", even where it would lead to a
  // real file. The /proc file reports a size of zero yet holds more than 10 bytes, so the cap has
  // to count the bytes read and not trust the reported size.
  const std::vector<Row> rows = {
      {(data / "a.txt").string(), 5, "bytes alpha"},
      {(data / "a.txt").string(), 4, "too_large"},
      {(data / "a.txt").string(), 0, "too_large"},
      {(data / "hard").string(), 100, "bytes secret"},
      {(data / "fifo").string(), 100, "not_a_file"},
      {(data / "d1").string(), 100, "not_a_file"},
      {(data / "lnk-file").string(), 100, "cannot_open"},
      {(data / "lnk-out" / "secret.txt").string(), 100, "cannot_open"},
      {(data / "d1" / ".." / "a.txt").string(), 100, "cannot_open"},
      {(data / "nope").string(), 100, "not_found"},
      {"/proc/" + std::to_string(::getpid()) + "/status", 10, "too_large"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& row : rows) EXPECT_EQ(read_outcome(row.path, row.cap), row.outcome) << row.path;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "a FIFO must not block";
}

class Done : public ::testing::Test {
 protected:
  dc::CallPlan plan(std::uint64_t allowance = 1 << 20, bool may_inline = true) {
    return dc::CallPlan{"k1", "device.files.read", "/x", dc::Resource::File{"/x"}, allowance, may_inline};
  }
  // Gives the true size, then " inline N" with N the length of the string carried, then "
  // uploaded". " bad sha" is added when the hash is not that of the raw bytes, so each expected
  // string without it checks the hash too.
  std::string outcome(const dc::CallOutcome& o) {
    if (const auto* f = std::get_if<dc::CallOutcome::Failure>(&o.value)) return f->code;
    const auto& r = std::get<dc::CallOutcome::Result>(o.value);
    return std::to_string(r.size) + (r.inline_result ? " inline " + std::to_string(r.inline_result->size()) : "") +
           (r.uploaded ? " uploaded" : "") + (r.sha256 == dc::sha256_hex(bytes_) ? "" : " bad sha");
  }
  std::string done_with(std::string bytes, bool text, const dc::CallPlan& p) {
    // Stored first because outcome() hashes `bytes_`; without this it would compare with the bytes
    // of the call before.
    bytes_ = std::move(bytes);
    return outcome(done(env, p, bytes_, text));
  }

  kestrin_test::ApiPeer peer;
  ffi::Ref<DeviceKey> key = DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret));
  // Declared after `peer` and `key`: it takes the address of the one and a raw pointer to the
  // other.
  CallEnv env{peer.base(), key.get(), nullptr, {}, {}, {}};
  std::string bytes_;
};

TEST_F(Done, InlineOrUploaded) {
  // The answers are used up in order, one for each of the three uploads below.
  peer.script("PUT", "/api/devices/upload/k1", std::vector<kestrin_test::ScriptedAnswer>{{204}, {300}, {401}});
  // An empty result is neither inline nor uploaded.
  EXPECT_EQ(done_with("", false, plan()), "0");
  // 65536 bytes is the largest result that still travels inline; the 65537 further down go by
  // upload.
  EXPECT_EQ(done_with(std::string(65536, 'a'), true, plan()), "65536 inline 65536");
  // Three bytes that are not text are carried as four characters, the length of their base64 form.
  EXPECT_EQ(done_with("\x01\x02\x03", false, plan()), "3 inline 4");
  // 0xFF cannot occur in UTF-8, so as text it is replaced by U+FFFD, whose encoding is these three
  // bytes.
  EXPECT_EQ(std::get<dc::CallOutcome::Result>(done(env, plan(), "\xff", true).value).inline_result, "\xEF\xBF\xBD");
  // Four bytes against an allowance of three fail before anything is sent.
  EXPECT_EQ(done_with("abcd", false, plan(3)), "too_large");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(done_with(std::string(65537, 'b'), true, plan()), "65537 uploaded");
  // With inlining off, even five bytes must be uploaded. A 300 counts as a failure just like the
  // 401 after it: only the 204 above passed.
  EXPECT_EQ(done_with("small", true, plan(100, false)), "upload_failed");  // 300
  EXPECT_EQ(done_with("small", true, plan(100, false)), "upload_failed");  // 401

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/devices/upload/k1");
  EXPECT_EQ(put.body, std::string(65537, 'b'));
  std::vector<std::string> names;
  // The names are matched with their exact case, and a header sent twice would add an entry and
  // fail the comparison.
  for (const auto& [name, value] : put.headers)
    if (name == "Authorization" || name == "Content-Type") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(put.header("content-type"), "application/octet-stream");
  const std::string auth = put.header("authorization").value_or("");
  ASSERT_TRUE(auth.starts_with("Nostr "));
  // The first six characters are "Nostr " with its space; the rest is the signed event in base64.
  const json::Value event = json::parse(*base64::decode_to_string(auth.substr(6)));
  // The tags tie the signature to the full URL, the method and the hash of the body, so the header
  // does not fit another call or other bytes.
  EXPECT_EQ(json::dump(*event.find("tags")),
            R"([["u",")" + peer.base() + R"(/api/devices/upload/k1"],["method","PUT"],["payload",")" +
                dc::sha256_hex(std::string(65537, 'b')) + R"("]])");
  EXPECT_TRUE(crypto::events::verify_value(event));
}

TEST_F(Done, NoUploadInTheClear) {
  // Linux routes 0.0.0.0 to the loopback listener: the rule, not the route, keeps the bytes home.
  env.base_url = "http://0.0.0.0:" + std::to_string(peer.port());
  // The peer would answer 200, so the failure below has to come from the address check. The empty
  // request list shows that nothing left the device.
  peer.script("PUT", "/api/devices/upload/k1", 200);
  EXPECT_EQ(done_with(std::string(70000, 'c'), true, plan()), "upload_failed");
  EXPECT_TRUE(peer.requests().empty());
}

// Reading the clipboard and opening a link throw, while a write succeeds and is kept, so one
// platform serves both the failing and the working rows.
class FailingPlatform final : public DevicePlatform {
 public:
  std::string clipboard_read() override { throw KitError{KitError::Io{"locked"}}; }
  void clipboard_write(std::string text) override { written = text; }
  void open_link(std::string) override { throw KitError{KitError::InvalidInput{"no browser"}}; }
  std::vector<DevicePermission> permission_health() override { return {}; }
  std::string written;
};

TEST(RunCall, FunctionsAndTheirResources) {
  FailingPlatform platform;
  // The key is null: the clipboard write is the one call here that succeeds, and its plan may
  // inline.
  CallEnv env{"https://box.example", nullptr, &platform, [] { return dc::DenyPolicy("/home/ana"); }, {}, {}};
  auto code = [&](std::string cap, dc::Resource res, std::optional<std::string> path = std::nullopt) {
    const auto o = run(env, dc::CallPlan{"k", std::move(cap), std::move(path), std::move(res), 100, true});
    if (const auto* f = std::get_if<dc::CallOutcome::Failure>(&o.value)) return f->code;
    return std::string("result");
  };
  // The platform's KitError comes back as a failure code and does not escape from run().
  EXPECT_EQ(code("device.link.open", dc::Resource::Url{"https://x"}), "platform_failed");
  // Had the platform been asked, it would have thrown and given platform_failed; this code shows
  // that the kind of resource is checked first.
  EXPECT_EQ(code("device.link.open", dc::Resource::Text{"t"}), "bad_resource");
  EXPECT_EQ(code("device.clipboard.write", dc::Resource::Text{"hello"}), "result");
  EXPECT_EQ(platform.written, "hello");
  EXPECT_EQ(code("device.clipboard.read", dc::Resource::Clipboard{}), "platform_failed");
  EXPECT_EQ(code("device.files.read", dc::Resource::File{"/x"}), "not_found");
  // A path in the plan does not make up for a resource of the wrong kind.
  EXPECT_EQ(code("device.recordings.fetch", dc::Resource::Clipboard{}, "/x"), "bad_resource");
  EXPECT_EQ(code("device.files.search", dc::Resource::File{"/x"}), "bad_resource");
  EXPECT_EQ(code("device.mail.send", dc::Resource::Clipboard{}), "unknown_function");
}

}  // namespace
}  // namespace vesk::kit::device_agent
