// The audit chain: every decision about a consent or a call is one row, and
// the rows of one writer form a hash chain (each row carries the hash of the
// row before it and its own hash over its contents). The engine appends its
// own rows to one chain and adopts the other end's rows into another after
// checking that each follows the head and recomputes. The row hash binds
// both ends of the device socket, so its preimage is fixed to the byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/device-caps/audit.api.h"
#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/label.h"
#include "kit/json/value.h"

namespace vesk::kit::device_caps {

enum class AuditAction { request, prompt_shown, decision, call_run, result, egress_attempt, revoke, refused };

// "device.request", "device.prompt_shown", … "device.refused".
std::string_view as_str(AuditAction action);

// Who a row concerns; every row this engine writes carries them in its detail.
struct Parties {
  std::string principal;
  std::string session;
  std::string task;
  std::string acting_device;
  std::optional<std::string> requesting_device;
};

namespace audit {

// Builds, hashes and returns the next row of the chain and advances it. The
// detail is the parties (requesting_device null when absent) with the
// members of `extra` added over them when `extra` is an object.
Row append(Chain& chain, std::int64_t at, std::string_view actor, AuditAction action, std::string_view subject,
           const Parties& parties, const json::Value& extra);
// Takes a row written elsewhere when it follows the chain's head and its
// hash recomputes; refused with "chain_mismatch" and the chain unchanged.
Check adopt(Chain& chain, const Row& row);

// SHA-256, as lower-case hex, of prev_hash, "\n", at, "\n", actor, "\n",
// action, "\n", subject, "\n" and the canonical text of the detail.
std::string audit_hash(std::string_view prev_hash, std::int64_t at, std::string_view actor, std::string_view action,
                       std::string_view subject, const json::Value& detail);
// The canonical text of a detail: compact, object members in ascending byte order at every depth.
std::string canonical_detail(const json::Value& detail);
// The extra detail of a "device.result" row.
json::Value result_detail(const Label& label, std::uint64_t size);

}  // namespace audit

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vesk::kit::device_caps
