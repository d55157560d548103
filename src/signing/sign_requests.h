// Sign requests: the records that carry requests and enrolled YubiKeys, the predicates the sign card decides
// with, the digests the card signs, the unsigned events Rudid signs, the checks that refuse a request, a signer's
// answer or a file, and the sign-link scanner. Pure functions over values: no I/O, no clock, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/crypto/sha256.h"
#include "src/error.h"
#include "src/signing/piv.api.h"
#include "src/signing/sign_requests.api.h"

namespace kestrin::sign_requests {

// The sign-request ids a text links to: each "zizizirirav://sign/" followed by
// 36 hex digits or hyphens, lower-cased, in order of first appearance, once.
// With `most`, the scan stops once that many distinct ids are found.
std::vector<std::string> ids(std::string_view text, std::size_t most = SIZE_MAX);

// KestrinError::Other carrying one sentence for Orik.
KestrinError refuse(std::string words);

// `action` is exactly "decrypt"; `status` is exactly "pending".
bool is_decrypt(const SignRequest& r);
bool is_pending(const SignRequest& r);
// A decrypt request goes to the YubiKey only; a sign request to exactly the signers it lists.
bool accepts_rudid(const SignRequest& r);
bool accepts_yubikey(const SignRequest& r);

// The statement check: something to sign, and `statement_sha256` (either case) its SHA-256. Throws the refusal.
void check(const SignRequest& r);

// The unsigned kind-27306 event Rudid signs, as compact JSON in key order; the statement check runs first.
std::string rudid_event(const SignRequest& r, std::string_view pubkey, std::int64_t created_at);

// Refuses the signer's answer unless it is `pubkey`'s kind-27306 event over exactly this request's words, id and
// statement hash. Throws the refusal.
void check_signed(std::string_view answer, const SignRequest& r, std::string_view pubkey);

// Refuses a file unless its SHA-256 is the request's `ciphertext_sha256` (either case). Throws the refusal.
void check_open_file(const SignRequest& r, std::span<const std::uint8_t> file);

// SHA-256 of "VESK-SIGN/1\n{first}\n{second}" and of "VESK-SIGNER/1\n{text}".
vesk::kit::crypto::Digest digest(std::string_view first, std::string_view second);
vesk::kit::crypto::Digest enrol_digest(std::string_view text);

// The unsigned kind-27307 event that links a card's slot key to the app's Nostr key, compact, in key order.
std::string certificate_event(const SlotKey& key, std::int64_t serial, std::string_view pubkey,
                              std::int64_t created_at);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrin::sign_requests
