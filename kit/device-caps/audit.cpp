/*
 * Builds and checks the rows of a hash chain. append assembles a detail, hashes it together with
 * the row's other fields and the chain's head, and adopt recomputes the same hash for a row made
 * elsewhere. Both move the head on through advance, and adopt does so only once its checks pass.
 * Both rely on audit_hash, so a change to its preimage makes rows hashed before it fail in adopt.
 */
#include "kit/device-caps/audit.h"

#include <array>
#include <limits>

#include "kit/crypto/sha256.h"
#include "kit/json/json.h"

namespace vesk::kit::device_caps {

namespace {

// as_str indexes this by the enumerator's value, so the order must match AuditAction.
constexpr std::array<std::string_view, 8> kActionNames{
    "device.request", "device.prompt_shown",    "device.decision", "device.call_run",
    "device.result",  "device.egress_attempt", "device.revoke",   "device.refused"};

// An absent text still becomes a member, so the hash covers its absence as null.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

void advance(Chain& chain, std::string head) {
  chain.head = std::move(head);
  // The count stays at its maximum instead of wrapping to 0.
  if (chain.count < std::numeric_limits<std::uint64_t>::max()) ++chain.count;
}

}  // namespace

std::string_view as_str(AuditAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

namespace audit {

Row append(Chain& chain, std::int64_t at, std::string_view actor, AuditAction action, std::string_view subject,
           const Parties& parties, const json::Value& extra) {
  json::Value detail = json::Value::object();
  detail.set("principal", parties.principal);
  detail.set("session", parties.session);
  detail.set("task", parties.task);
  detail.set("requesting_device", text_or_null(parties.requesting_device));
  detail.set("acting_device", parties.acting_device);
  if (const auto* members = extra.if_object())
    for (const auto& [key, value] : *members) detail.set(key, value);

  std::string hash = audit_hash(chain.head, at, actor, as_str(action), subject, detail);
  // prev_hash is copied from the head before advance replaces it, and the detail is moved only now
  // because the hash above had to read it.
  Row row{at, std::string(actor), std::string(as_str(action)), std::string(subject), std::move(detail), chain.head,
          hash};
  advance(chain, std::move(hash));
  return row;
}

Check adopt(Chain& chain, const Row& row) {
  // Adopting the same row twice fails here the second time, since the head is then that row's own
  // hash.
  if (row.prev_hash != chain.head) return Refusal("chain_mismatch", "the row does not follow this chain's head");
  if (audit_hash(row.prev_hash, row.at, row.actor, row.action, row.subject, row.detail) != row.hash)
    return Refusal("chain_mismatch", "the row's hash does not recompute");
  advance(chain, row.hash);
  return std::nullopt;
}

std::string audit_hash(std::string_view prev_hash, std::int64_t at, std::string_view actor, std::string_view action,
                       std::string_view subject, const json::Value& detail) {
  std::string preimage;
  const std::string canonical = canonical_detail(detail);
  // The 32 spare bytes cover the five newlines and the longest i64 text, 20 characters with its
  // sign.
  preimage.reserve(prev_hash.size() + actor.size() + action.size() + subject.size() + canonical.size() + 32);
  preimage.append(prev_hash).push_back('\n');
  preimage.append(std::to_string(at)).push_back('\n');
  preimage.append(actor).push_back('\n');
  preimage.append(action).push_back('\n');
  preimage.append(subject).push_back('\n');
  preimage.append(canonical);
  return sha256_hex(preimage);
}

std::string canonical_detail(const json::Value& detail) { return json::dump(detail); }

json::Value result_detail(const Label& label, std::uint64_t size) {
  json::Value detail = json::Value::object();
  detail.set("cap", label.cap);
  detail.set("subject", label.subject);
  detail.set("compartment", label.compartment);
  detail.set("sha256", label.sha256);
  detail.set("taint", as_str(label.taint));
  detail.set("size", size);
  return detail;
}

}  // namespace audit

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(crypto::sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex(crypto::sha256(bytes)); }

}  // namespace vesk::kit::device_caps
