// The published image checked without a download, through the exported call on a loopback
// instance: what it answers and which feed files it fetches, in order, for each kind of feed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/json/value.h"
#include "src/recover/restore_image.h"
#include "tests/src/recover/restore_image_fixtures.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace json = vesk::kit::json;
namespace recover = kestrin::recover;
using recover::ImageArch;
using recover::RecoverError;
using recover_test::Feed;

namespace {

// Publishes several feeds on one loopback peer, each under its own base path, and asks the
// exported `restore_image_verified_published` about each in turn. `routes_of` writes a case's
// files and lists their routes, and `fetched` later picks that case's requests out of the peer's
// shared log. A case passes when both the answer, "ok" or the refusal's text, and the ordered list
// of fetched files match. That order shows how early a bad feed is given up.
constexpr std::int64_t kSize = 70'000;

// The feed files that one case publishes, under its own media base "/<name>/".
struct Case {
  // Serves as the URL base, the folder on disk and the label of a failure, so it must differ
  // between cases; a shared name would mix their files and their log entries.
  std::string name;
  Feed feed;
  ImageArch arch = ImageArch::Amd64;
  std::optional<std::string> pubkey = recover_test::owner_pubkey();
  std::string expected;                // "ok" or the refusal's text
  // Compared as a whole list, so an extra request, a missing one or another order fails the case.
  std::vector<std::string> fetched;    // the files asked for, in order
};

// Amd64 and Amd64Full share a folder and differ by the name of their pointer file, which
// `pointer_file` picks.
std::string folder_of(ImageArch arch) { return arch == ImageArch::Arm64 ? "restore-image-arm64" : "restore-image"; }
std::string pointer_file(ImageArch arch) { return arch == ImageArch::Amd64Full ? "fallback.json" : "current.json"; }

// Route entries serving the case's files from `dir`.
std::string routes_of(const Case& c, const fs::path& dir) {
  const fs::path folder = dir / c.name;
  // The folder has to exist before the loop below writes into it.
  fs::create_directories(folder);
  const std::string prefix = "/" + c.name + "/" + folder_of(c.arch) + "/";
  const std::vector<std::pair<std::string, std::string>> files = {
      {pointer_file(c.arch), c.feed.pointer},
      {pointer_file(c.arch) + ".sig", c.feed.pointer_sig},
      {c.feed.manifest_name, c.feed.manifest},
      {c.feed.manifest_name + ".sig", c.feed.manifest_sig},
      {c.feed.cosign_name, c.feed.cosign},
  };
  std::string out;
  for (const auto& [name, bytes] : files) {
    testing_support::put(folder / name, bytes);
    // Each entry ends in a comma, so the caller must add one more entry without a comma before it
    // closes the JSON object.
    out += "\"" + prefix + name + "\": {\"file\": \"" + (folder / name).string() + "\"},\n";
  }
  return out;
}

// The names of the files that the peer was asked for under the case's base, in order.
std::vector<std::string> fetched(const std::string& peer_base, const Case& c) {
  // The slash at the end matters: without it, `restore-image` would also match paths under
  // `restore-image-arm64`.
  const std::string prefix = "/" + c.name + "/" + folder_of(c.arch) + "/";
  std::vector<std::string> out;
  const json::Value log = json::parse(recover_test::peer_log(peer_base));
  // The log covers the requests of every case run so far, as they share one peer; the prefix keeps
  // this case's alone.
  for (const auto& request : *log.if_array()) {
    const std::string path = *request.find("path")->if_string();
    if (path.starts_with(prefix)) out.push_back(path.substr(prefix.size()));
  }
  return out;
}

TEST(RestoreImagePublished, ChecksEveryFileAndFetchesNoMoreThanItNeeds) {
  testing_support::TempFolder dir;
  // No image with this digest exists. The check can still succeed because it reads the signed
  // files and never fetches or hashes the image itself.
  const Feed good = Feed::make(std::string(64, 'c'), kSize);
  const std::vector<std::string> all = {"current.json", "current.json.sig", good.manifest_name,
                                        good.manifest_name + ".sig", good.cosign_name};
  // Cases with this list stop after the pointer and its signature, before any name in the pointer
  // leads to another request.
  const std::vector<std::string> pointer_only = {"current.json", "current.json.sig"};

  Feed forged = good;  // unsafe names under a signature of another key
  // The expected refusal is about the signature and not about these names, which shows that the
  // signature is judged before the content is used.
  forged.pointer = R"({"image":"../x","manifest":"a/b","image_sha256":"zz","version":"1","cosign":".x"})";
  forged.pointer_sig = recover_test::Keys::get().sign(recover_test::bytes_of(forged.pointer), /*other_key*/ true);
  Feed arm = good;  // an amd64 manifest in the arm64 feed

  // Signed-out fetches all five files before it is refused, since the owner's key is needed last.
  // The arm case stops one file earlier: the manifest names the wrong machine, so the co-signature
  // is not asked for.
  std::vector<Case> cases = {
      {"good", good, ImageArch::Amd64, recover_test::owner_pubkey(), "ok", all},
      {"full", good, ImageArch::Amd64Full, recover_test::owner_pubkey(), "ok",
       {"fallback.json", "fallback.json.sig", good.manifest_name, good.manifest_name + ".sig", good.cosign_name}},
      {"signed-out", good, ImageArch::Amd64, std::nullopt,
       "Sign in to Kestrin once so it can check Orik's co-signature on the restore image.", all},
      {"not-cosigned", good.without_cosign(), ImageArch::Amd64, recover_test::owner_pubkey(),
       "Waiting for Orik's co-signature on the new restore image.", pointer_only},
      {"forged", forged, ImageArch::Amd64, recover_test::owner_pubkey(),
       "The restore image list is not signed by VESK. Do not use it; keep the copy you have.", pointer_only},
      {"arm", arm, ImageArch::Arm64, recover_test::owner_pubkey(),
       "The restore image is for a different kind of machine than this feed. Keep the copy you have.",
       {"current.json", "current.json.sig", good.manifest_name, good.manifest_name + ".sig"}},
  };
  std::string routes = "{";
  for (const auto& c : cases) routes += routes_of(c, dir.path());
  // Closes the object with an entry that has no comma after it; no case asks for this path.
  routes += "\"/unused\": {\"status\": 404}}";
  kestrin_test::HttpPeer peer(kestrin_test::HttpPeer::Routes{recover_test::write_routes(dir.path(), routes)});

  for (const auto& c : cases) {
    // Points the current instance at this case's base and the tests' feed key, which is where the
    // exported call finds its feed, as it takes no address.
    recover_test::LoopbackInstance instance(peer.base() + "/" + c.name + "/", recover_test::Keys::get().verify_key_b64());
    std::string outcome = "ok";
    try {
      const recover::RestorePointer p = recover::restore_image_verified_published(c.pubkey, c.arch);
      // These run for accepted feeds; a refusal jumps straight to the handler, and the outcome
      // below then carries its text.
      EXPECT_EQ(p.bytes, kSize) << c.name;
      EXPECT_EQ(p.version, good.version) << c.name;
      EXPECT_EQ(p.sha256, good.sha256) << c.name;
      EXPECT_EQ(p.cosign, std::optional<std::string>(good.cosign_name)) << c.name;
    } catch (const RecoverError& e) {
      outcome = e.display();
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(fetched(peer.base(), c), c.fetched) << c.name;
  }
}

}  // namespace
