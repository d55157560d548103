/*
 * Turns a sealed, signed recovery runbook into a checked `RunbookDoc`, whether the copy is handed
 * in, built into the program or downloaded. Each of these routes settles on a file, a signature
 * and a verify key, then goes through `runbook::open`, which decrypts, checks the signature and
 * reads the generation date. Failures leave that step as `RecoverError`. A replacement snapshot
 * for tests is the shared mutable state here, guarded by one mutex. The remaining functions
 * compare and label dates, run a decryption self-test and produce text such as the signing key in
 * PEM form.
 */
#include "src/recover/runbook.h"

#include <mutex>

#include "kit/age/x25519.h"
#include "kit/crypto/base64.h"
#include "kit/process/lasting.h"
#include "kit/text/media_host.h"
#include "kit/text/regex.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "src/model/calendar.h"
#include "src/recover/b64.h"
#include "src/recover/checks.h"
#include "src/recover/fetch.h"
#include "src/recover/runbook_builtin.h"

namespace kestrin::recover {
namespace runbook {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A view over the same memory, not a copy, so the bytes must outlive the result.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The snapshot a test put in place of the build's, with its key.
struct SnapshotOverride {
  Bytes file;
  // Base64 text, the same form in which `open` takes a signature.
  std::string sig;
  std::string key;
};

std::mutex& override_lock() {
  static std::mutex& lock = *new std::mutex;  // never freed: a fetch on another thread may take it as the process exits
  return lock;
}
// Callers hold `override_lock()` for as long as they use the returned reference; whatever is
// needed after that has to be copied out first.
std::optional<SnapshotOverride>& snapshot_override() {
  static std::optional<SnapshotOverride>& value = *vesk::kit::make_lasting<std::optional<SnapshotOverride>>();
  return value;
}

// Both a transport failure and a status outside 200 to 299 become an `unreachable` error, so a 404
// page can never be taken for the file's content.
Bytes get_file(const InstanceManifest& instance, std::string_view name) {
  const GetResult result = get_bytes(instance::dr(instance, name));
  if (const auto* failure = std::get_if<std::string>(&result)) throw RecoverError::unreachable(*failure);
  const Got& got = std::get<Got>(result);
  if (got.status < 200 || got.status > 299) {
    throw RecoverError::unreachable(std::string(vesk::kit::media_host) + " answered " + std::to_string(got.status) +
                                    " for " + std::string(name));
  }
  return got.body;
}

}  // namespace

// The signature covers the decrypted text, not the sealed file, so decryption has to come first.
// No document is returned unless the signature matches under the given key.
RunbookDoc open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> sig_b64,
                std::string_view identity, RunbookSource source, std::string_view verify_key_b64) {
  Bytes plain;
  try {
    plain = vesk::kit::age::decrypt(sealed, identity);
  } catch (const vesk::kit::KitError& e) {
    throw RecoverError::failure(kit_detail(e));
  }
  // This decoded form is kept in the returned document; the check below takes the base64 text
  // itself.
  auto sig = b64_decode(vesk::kit::utf8::lossy(as_text(sig_b64)));
  if (!sig) throw RecoverError::failure("signature unreadable");
  if (!ed25519_ok(plain, sig_b64, verify_key_b64)) {
    throw RecoverError::failure("SIGNATURE DOES NOT MATCH - do not trust this copy");
  }
  // The conversion can replace invalid bytes, so it comes after the signature check, which needs
  // the exact decrypted bytes.
  std::string text = vesk::kit::utf8::lossy(as_text(plain));
  std::optional<std::string> generated = generated_of(text);
  return RunbookDoc{std::move(text), std::move(generated), source, std::move(*sig), Bytes(sealed.begin(), sealed.end())};
}

// Either request may throw, so a caller gets both files or none.
Files fetch(const InstanceManifest& instance) {
  Files files;
  files.sealed = get_file(instance, kSealedFile);
  files.sig = get_file(instance, kSignatureFile);
  return files;
}

// Takes the first line that starts with "Generated " and a timestamp with a zone: "Generated
// 2024-05-01T10:00:00Z" gives "2024-05-01T10:00:00Z". Without "Z" or an offset such as "+02:00"
// the line does not count.
std::optional<std::string> generated_of(std::string_view text) {
  static const vesk::kit::regex::Fixed pattern(
      "runbook generated line", R"((?m)^Generated (\d{4}-\d{2}-\d{2}T[0-9:.]+(?:Z|[+-]\d{2}:\d{2})))");
  const auto match = pattern->caps(text);
  if (!match) return std::nullopt;
  return std::string(match->group(1));
}

// With no current copy any candidate wins, even an undated one. Otherwise a candidate without a
// readable date loses, a readable one beats an unreadable current date, and equal dates are not
// newer.
bool is_newer(const RunbookDoc& candidate, const std::optional<RunbookDoc>& current) {
  if (!current) return true;
  const auto read = [](const std::optional<std::string>& iso) {
    return iso ? parse_iso_ms(*iso) : std::nullopt;
  };
  const auto theirs = read(candidate.generated);
  if (!theirs) return false;
  const auto ours = read(current->generated);
  return !ours || *theirs > *ours;
}

std::string_view self_test_identity() { return builtin::self_test_identity(); }

// All three values change under one lock, so a reader holding it never pairs one snapshot's file
// with another's key.
void set_snapshot_for_tests(std::vector<std::uint8_t> file, std::string sig_b64, std::string verify_key_b64) {
  std::lock_guard hold(override_lock());
  snapshot_override() = SnapshotOverride{std::move(file), std::move(sig_b64), std::move(verify_key_b64)};
}

}  // namespace runbook

// The source picks the verify key: the current instance's for a fetched copy, the built-in or test
// key for the rest.
RunbookDoc runbook_open(std::vector<std::uint8_t> sealed, std::vector<std::uint8_t> sig_b64, const std::string& identity,
                        RunbookSource source) {
  std::string key;
  if (source == RunbookSource::Fetched) {
    key = instance_dr_key();
  } else {
    // The key is copied into `key` within this block, so the lock is already released when
    // decryption starts.
    std::lock_guard hold(runbook::override_lock());
    const auto& replaced = runbook::snapshot_override();
    key = replaced ? replaced->key : std::string(instance::builtin_dr_key());
  }
  return runbook::open(sealed, sig_b64, identity, source, key);
}

RunbookDoc runbook_open_embedded(const std::string& identity) {
  std::unique_lock hold(runbook::override_lock());
  if (const auto& replaced = runbook::snapshot_override()) {
    // The copy lets the lock go before the slow work, and the signature span below points into it,
    // so it must live until `open` returns.
    const runbook::SnapshotOverride copy = *replaced;
    hold.unlock();
    const std::span<const std::uint8_t> sig(reinterpret_cast<const std::uint8_t*>(copy.sig.data()), copy.sig.size());
    return runbook::open(copy.file, sig, identity, RunbookSource::Snapshot, copy.key);
  }
  hold.unlock();
  const auto file = runbook::builtin::snapshot_file();
  if (file.empty()) throw RecoverError::failure("This build has no runbook snapshot configured.");
  const std::string_view sig_text = runbook::builtin::snapshot_sig();
  const std::span<const std::uint8_t> sig(reinterpret_cast<const std::uint8_t*>(sig_text.data()), sig_text.size());
  return runbook::open(file, sig, identity, RunbookSource::Snapshot, instance::builtin_dr_key());
}

RunbookDoc runbook_fetch_and_open(const std::string& identity) {
  // Holding the shared pointer keeps the manifest alive through both downloads.
  const std::shared_ptr<const InstanceManifest> instance = instance::current_instance_arc();
  runbook::Files files = runbook::fetch(*instance);
  return runbook::open(files.sealed, files.sig, identity, RunbookSource::Fetched, instance_dr_key());
}

// None means the identity is not the self-test one and the caller should treat it as an ordinary
// key. A match returns the trimmed test text, or throws if decryption fails; no signature is
// involved.
std::optional<std::string> runbook_self_test(const std::string& identity) {
  if (identity != runbook::builtin::self_test_identity()) return std::nullopt;
  try {
    const auto plain = vesk::kit::age::decrypt(runbook::builtin::self_test_file(), identity);
    const std::string text = vesk::kit::utf8::lossy(runbook::as_text(plain));
    return std::string(vesk::kit::unicode::trim(text));
  } catch (const vesk::kit::KitError& e) {
    throw RecoverError::failure("self-test FAILED on this device: " + runbook::kit_detail(e));
  }
}

std::optional<std::string> runbook_generated_of(std::string text) { return runbook::generated_of(text); }

// A date that does not parse is shown as it stands rather than hidden behind "unknown".
std::string runbook_label(std::optional<std::string> iso) {
  if (!iso) return "unknown";
  if (const auto ms = parse_iso_ms(*iso)) return utc_label(*ms);
  return *iso;
}

bool runbook_is_newer(RunbookDoc candidate, std::optional<RunbookDoc> current) {
  return runbook::is_newer(candidate, current);
}

// The wording puts the signature check before any instruction in the document is followed, and has
// the owner type the key into a file so that it stays out of the conversation.
std::string runbook_claude_prompt() {
  return "Disaster recovery of the VESK box. Read ~/Recovery/RECOVERY.md in full. Do step 0 first (verify its "
         "signature with the key and signature files beside it), then follow its instructions for the MacBook one "
         "step at a time. Ask me to type the escrow key into ~/Recovery/key.txt myself; never print or repeat it.";
}

std::optional<std::string> runbook_identity_from(const std::string& input) { return vesk::kit::age::find_identity(input); }

// Without an argument the current instance's key is used. The key's raw bytes follow the fixed
// 12-byte prefix: a 32-byte key makes 44 bytes, or 60 base64 characters.
std::string runbook_signing_key_pem(std::optional<std::string> verify_key_b64) {
  static constexpr std::uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const std::string key_text = verify_key_b64 ? *verify_key_b64 : instance_dr_key();
  std::vector<std::uint8_t> der(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix));
  if (const auto key = b64_decode(key_text)) der.insert(der.end(), key->begin(), key->end());
  const std::string body = vesk::kit::base64::encode(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // PEM bodies are broken into lines of at most 64 characters; `substr` shortens the last piece by
  // itself, so 60 characters give a single line.
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

}  // namespace kestrin::recover
