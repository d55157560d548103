// The signed runbook: opening a copy (decrypt first, then the signature over the
// plaintext), fetching the live copy, the self-test and the Recover screen's words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/instance.h"
#include "src/recover/kit_detail.h"
#include "src/recover/recover_error.h"
#include "src/recover/runbook.api.h"

namespace kestrin::recover {

RunbookDoc runbook_open(std::vector<std::uint8_t> sealed, std::vector<std::uint8_t> sig_b64, const std::string& identity,
                        RunbookSource source);
RunbookDoc runbook_open_embedded(const std::string& identity);
RunbookDoc runbook_fetch_and_open(const std::string& identity);
std::optional<std::string> runbook_self_test(const std::string& identity);
std::optional<std::string> runbook_generated_of(std::string text);
std::string runbook_label(std::optional<std::string> iso);
bool runbook_is_newer(RunbookDoc candidate, std::optional<RunbookDoc> current);
std::string runbook_claude_prompt();
std::optional<std::string> runbook_identity_from(const std::string& input);
std::string runbook_signing_key_pem(std::optional<std::string> verify_key_b64);

namespace runbook {

inline constexpr std::string_view kSealedFile = "RECOVERY.md.age";
inline constexpr std::string_view kSignatureFile = "RECOVERY.md.sig";

// Decrypts with the identity, then checks the signature text over the plaintext with
// the verify key (base64). Throws RecoverError::Failure.
RunbookDoc open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> sig_b64,
                std::string_view identity, RunbookSource source, std::string_view verify_key_b64);

struct Files {
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> sig;
};
// The age file, then its signature, from the instance's recovery media base. Throws
// RecoverError::Unreachable; the signature is not asked for when the age file failed.
Files fetch(const InstanceManifest& instance);

std::optional<std::string> generated_of(std::string_view text);
bool is_newer(const RunbookDoc& candidate, const std::optional<RunbookDoc>& current);

// The built-in self-test identity line (public by design: it opens only the self-test text).
std::string_view self_test_identity();

// Replaces the build's snapshot, its signature and the snapshot key in this process.
// For tests only; nothing in the library calls it.
void set_snapshot_for_tests(std::vector<std::uint8_t> file, std::string sig_b64, std::string verify_key_b64);

}  // namespace runbook
}  // namespace kestrin::recover
