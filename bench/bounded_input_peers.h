// The peers of the bounded-input table's calls that reach a server, a plugin program or a shell's callback: the
// registry's values and hooks (bench/bounded_input.toml) for those calls name these. Each peer is made on first use
// and lasts the run: the loopback HTTP server of the tests (tests/peers/http_peer.py, a child process), the fake age
// plugin (tests/peers/age-plugin-fake), a software YubiKey slot, a device key's signer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/kestrin_core.h"
#include "kit/age/age.api.h"
#include "kit/nostr/signer.h"
#include "tests/src/recover/recover_fixtures.h"

namespace bounded_input::peers {

// The loopback server's origin ("http://127.0.0.1:<port>"). It answers:
//   POST /api/auth/session, /api/principal/session   a session token
//   /dr/RECOVERY.md.age, /dr/RECOVERY.md.sig         the runbook, sealed to `runbook_identity()` and signed
//   /dr/restore-image/...                            a published restore image's pointer, manifest and signatures
//   /answer/...                                      each of those paths with what `answering` serves there
std::string http_base();

// The origin under which the server's `path` answers `body` (until another body is served there) and every other
// path as it does at the top: a call given it reads `body` as the server's answer.
std::string answering(const std::string& path, const std::string& body);

// The instance whose recovery media base is `origin`'s /dr/ (the loopback server's by default), with the feed's
// verify key; the default instance comes back when it goes.
recover_test::LoopbackInstance loopback_instance(const std::string& origin = http_base());

std::string runbook_identity();      // opens the served runbook
std::string restore_image_pubkey();  // the served restore image's co-signer

std::shared_ptr<vesk::kit::NostrSigner> signer();

// The fake age plugin: its program, an identity for it, a file whose "fake" stanza it answers, a shell that
// answers its questions with nothing.
std::string fake_plugin_path();
std::string fake_plugin_identity();
std::vector<std::uint8_t> fake_plugin_file();
std::shared_ptr<vesk::kit::AgePluginUi> plugin_ui();

// A YubiKey slot in software, a file locked to it and its public point.
std::shared_ptr<vesk::kit::PivEcdh> piv_card();
std::vector<std::uint8_t> piv_file();
std::vector<std::uint8_t> piv_recipient();

// The unlock a call returned (a box of the library's own), run once through a YubiKey session over the tests'
// escrow copy; a failure becomes the status's typed error.
void unlock_with_session(void* unlock, KestrinCallStatus& st);

}  // namespace bounded_input::peers
