/*
 * Builds the far side of the calls under test and keeps the costly parts in function-local
 * statics, so nothing starts before a call asks for it. The HTTP child process gets its route
 * table once, each path pointing to a file in a temporary folder; `answering` changes a reply by
 * rewriting that file, not by restarting the child. The session token, the sealed runbook and the
 * locked PIV file are made from the same shared keys the accessors return, so both sides agree.
 */
#include "bench/bounded_input_peers.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "kit/ffi/callback.h"
#include "src/recover/rozidar_run.h"
#include "src/recover/yubikey_unlock.h"
#include "tests/kit/age/age_files.h"
#include "tests/src/recover/restore_image_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace bounded_input::peers {
namespace {

namespace fs = std::filesystem;

// The same bytes are sealed for the .age answer and signed for the .sig one: the signature covers
// the plain text, not the ciphertext.
const std::string kRunbook = "# RECOVERY\n\nGenerated 2026-10-09T15:53:00Z by the box\n\nStep 0: verify this file.\n";

// A route entry of http_peer.py serving `bytes` from a file in `folder`.
std::string file_route(const fs::path& folder, const std::string& path, const std::string& bytes) {
  // A path holds slashes, so its hash names the file. `answering` computes the same name to find
  // it again; change both places together.
  const fs::path file = folder / std::to_string(std::hash<std::string>{}(path));
  testing_support::put(file, bytes);
  return "\"" + path + "\": {\"file\": \"" + file.string() + "\"},\n";
}

// Every path the server answers, with its answer.
std::vector<std::pair<std::string, std::string>> answers() {
  const auto& keys = recover_test::Keys::get();
  const std::string token =
      R"({"token":"tok-1","pubkey":")" + signer()->pubkey() + R"(","issued_at":100,"expires_at":200})";
  const recover_test::Feed feed = recover_test::Feed::make(std::string(64, 'c'), 70'000);
  const std::string feed_base = "/dr/restore-image/";
  return {
      {"/api/auth/session", token},
      {"/api/principal/session", token},
      {"/dr/RECOVERY.md.age", recover_test::text_of(keys.seal(kRunbook))},
      {"/dr/RECOVERY.md.sig", keys.sign(recover_test::bytes_of(kRunbook))},
      {feed_base + "current.json", feed.pointer},
      {feed_base + "current.json.sig", feed.pointer_sig},
      {feed_base + feed.manifest_name, feed.manifest},
      {feed_base + feed.manifest_name + ".sig", feed.manifest_sig},
      {feed_base + feed.cosign_name, feed.cosign},
  };
}

// The routes: each path at the top and under /answer/ (whose file `answering` rewrites).
std::string routes(const fs::path& folder) {
  std::string out = "{";
  for (const auto& [path, body] : answers()) {
    out += file_route(folder, path, body);
    // A second file with the same body, so that rewriting this one leaves the answer at the top as
    // it was.
    out += file_route(folder, "/answer" + path, body);
  }
  // Each entry above ends in a comma, which JSON forbids before the closing brace; a last route
  // without one ends the object.
  return out + "\"/unused\": {\"status\": 404}}";
}

// Members are destroyed in reverse order, so the child goes before the folder its routes point
// into. Keep `folder` declared first.
struct HttpServer {
  testing_support::TempFolder folder;
  std::unique_ptr<kestrin_test::ChildProcess> child;
  std::string base;
  std::map<std::string, std::string> served;  // under /answer/: the body last written, by path

  HttpServer() {
    const std::string script = recover_test::write_routes(folder.path(), routes(folder.path()));
    child = std::make_unique<kestrin_test::ChildProcess>(
        std::vector<std::string>{"python3", kestrin_test::peer_path("http_peer.py"), "--routes", script});
    // The child's first line is its port, awaited for at most 20 seconds. When the constructor
    // throws, the static in `http_server` stays unbuilt and the next call tries again.
    const auto port = child->read_line(std::chrono::seconds(20));
    if (!port) throw std::runtime_error("the loopback HTTP peer did not start");
    base = "http://127.0.0.1:" + *port;
  }
};

// Answers every question of the plugin with nothing, as a shell whose person walked away.
class SilentUi final : public vesk::kit::AgePluginUi {
 public:
  void message(std::string) override {}
  std::optional<bool> confirm(std::string, std::string, std::optional<std::string>) override { return std::nullopt; }
  std::optional<std::string> request_secret(std::string) override { return std::nullopt; }
  std::optional<std::string> request_public(std::string) override { return std::nullopt; }
  void error(std::string, std::string) override {}
};

struct FakePlugin {
  agetest::FakePlugin plugin;
  // Built from `plugin`, so it must stay declared after it.
  std::vector<std::uint8_t> file = plugin.file(agetest::bytes_of("the plaintext"));
  FakePlugin() {
    unsetenv("FAKE_PLUGIN_TRANSCRIPT");  // a transcript would grow with every call of the run
    plugin.script(R"([{"send":"file-key","args":["0"],"body":"fake"},{"send":"done"}])");
  }
};
FakePlugin& fake_plugin() {
  static FakePlugin made;  // its folder goes as the process ends
  return made;
}

class SoftCard final : public vesk::kit::PivEcdh {
 public:
  std::vector<std::uint8_t> ecdh(std::vector<std::uint8_t> point) override { return slot.ecdh(point); }
  agetest::SoftSlot slot;
};
struct PivFixture {
  std::shared_ptr<SoftCard> card = std::make_shared<SoftCard>();
  std::vector<std::uint8_t> file;
  PivFixture() {
    agetest::TempDir dir;
    file = agetest::encode(dir, agetest::bytes_of("the plaintext"), agetest::piv_for(card->slot));
  }
};
PivFixture& piv() {
  static PivFixture* made = new PivFixture();  // kept past OpenSSL's own exit
  return *made;
}

// The tests' escrow copy (tests/data/yubikey_escrow.age) and the YubiKey serial it is for.
void escrow_once() {
  // The initialiser of a static runs once, even with several threads; if reading the file throws,
  // the next call tries again.
  static const bool set = [] {
    kestrin::recover::yubikey_unlock::set_escrow_for_tests(
        agetest::read_file(fs::path(KESTRIN_SOURCE_DIR) / "tests/data/yubikey_escrow.age"), 15482391);
    return true;
  }();
  (void)set;
}

HttpServer& http_server() {
  static HttpServer server;  // stopped, and its folder removed, as the process ends
  return server;
}

}  // namespace

std::string http_base() { return http_server().base; }

// The routes are fixed when the child starts, so `path` must be one of those in `answers()`. For
// /api/auth/session this rewrites the file behind /answer/api/auth/session, which a call reaches
// by adding its usual path to the returned origin.
std::string answering(const std::string& path, const std::string& body) {
  HttpServer& server = http_server();
  const std::string route = "/answer" + path;
  if (server.served[route] != body) {  // written once for each input, not on each call
    testing_support::put(server.folder / std::to_string(std::hash<std::string>{}(route)), body);
    // Noted after the write, so a write that throws is tried again by the next call.
    server.served[route] = body;
  }
  return server.base + "/answer";
}

recover_test::LoopbackInstance loopback_instance(const std::string& origin) {
  return recover_test::LoopbackInstance(origin + "/dr/", recover_test::Keys::get().verify_key_b64());
}

std::string runbook_identity() { return recover_test::Keys::get().identity(); }
std::string restore_image_pubkey() { return recover_test::owner_pubkey(); }

// One key for the whole process: a fresh one on each call would not match the public key
// `answers()` puts into the token.
std::shared_ptr<vesk::kit::NostrSigner> signer() {
  static const std::shared_ptr<vesk::kit::NostrSigner> made = vesk::kit::DeviceKey::generate()->signer();
  return made;
}

std::string fake_plugin_path() { return fake_plugin().plugin.program.string(); }
std::string fake_plugin_identity() { return fake_plugin().plugin.identity; }
std::vector<std::uint8_t> fake_plugin_file() { return fake_plugin().file; }
std::shared_ptr<vesk::kit::AgePluginUi> plugin_ui() { return std::make_shared<SilentUi>(); }

std::shared_ptr<vesk::kit::PivEcdh> piv_card() { return piv().card; }
std::vector<std::uint8_t> piv_file() { return piv().file; }
std::vector<std::uint8_t> piv_recipient() { return piv().card->slot.point(); }

void unlock_with_session(void* unlock, KestrinCallStatus& st) {
  // An earlier error in `st` is kept as it is, and without a box there is nothing to run.
  if (st.code != 0 || unlock == nullptr) return;
  escrow_once();
  const auto box = vesk::kit::ffi::unbox_callback<kestrin::recover::RozidarUnlock>(unlock);
  try {
    std::string identity = box->impl->unlock(kestrin::recover::YubiKeySession::create());
    std::fill(identity.begin(), identity.end(), '\0');
  } catch (const kestrin::recover::YubiKeyError&) {
    // Only a YubiKeyError becomes code 1; another exception leaves this function.
    st.code = 1;
  }
}

}  // namespace bounded_input::peers
