// Running a call the engine allowed: the function's work through the platform or the file system, then the
// outcome the engine labels and charges: small results inline, larger ones uploaded first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/device-agent/device_agent.api.h"
#include "kit/device-caps/agent.h"
#include "kit/device-caps/deny.h"
#include "kit/nostr/signer.h"

namespace vesk::kit::device_agent {

inline constexpr std::size_t kInlineLimit = 65536;
inline constexpr std::size_t kMaxEntriesSeen = 50000;
inline constexpr std::size_t kMaxHits = 200;
inline constexpr int kMaxDepth = 12;

struct Hit {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool folder = false;
  bool operator==(const Hit&) const = default;
};
// One compact JSON array of {"name","path","size","modified","folder"} objects.
std::string hits_json(const std::vector<Hit>& hits);

struct ReadFailure {
  std::string code;
  bool operator==(const ReadFailure&) const = default;
};
// At most `cap` bytes of a regular file reached through no link; "not_found", "cannot_open", "not_a_file",
// "too_large" (checked before any byte is read, and again after) or "cannot_read".
std::variant<std::string, ReadFailure> read_capped(std::string_view path, std::uint64_t cap);

// The entries below the canonical form of `root` whose lower-cased name holds the lower-cased query, found
// without following any link; hidden folders are never entered and denied paths are skipped. The walk ends early,
// with the hits so far, once `keep_going` says no (asked at each folder and every few hundred entries).
std::vector<Hit> search_folder(std::string_view root, std::string_view query, const device_caps::DenyPolicy& deny,
                               const std::function<bool()>& keep_going = {});

// What a running call needs of its agent.
struct CallEnv {
  std::string base_url;
  const DeviceKey* key = nullptr;
  DevicePlatform* platform = nullptr;
  std::function<device_caps::DenyPolicy()> deny;  // the engine's policy, taken under the agent's lock
  // Whether the engine still lets this call return a result (its consent not withdrawn); asked before an upload
  // and while it runs, so that no byte leaves after a withdrawal. None: always.
  std::function<bool()> live;
  // Keeps the result's true size in the consent for this call before any of it leaves the device; its refusal
  // ("too_large", "revoked") ends the call. None: always kept.
  std::function<device_caps::Check(std::uint64_t size)> reserve;
};

device_caps::CallOutcome run(const CallEnv& env, const device_caps::CallPlan& plan);
device_caps::CallOutcome done(const CallEnv& env, const device_caps::CallPlan& plan, std::string_view bytes,
                              bool text);
// "Nostr " and the base64 of a kind 27235 event over the URL, "PUT" and the payload's SHA-256.
std::string upload_auth_header(const DeviceKey& key, std::string_view url, std::string_view sha256_hex,
                               std::int64_t now);

}  // namespace vesk::kit::device_agent
