// The instance manifest: validation of its bases, its JSON form, the built-in
// default instance, discovery over the network and the current instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/api/instance.api.h"
#include "src/error.h"

namespace kestrin {

InstanceManifest instance_parse(const std::string& json);
std::string instance_to_json(const InstanceManifest& manifest);
InstanceManifest instance_default();
bool instance_is_default(const InstanceManifest& manifest);
InstanceManifest instance_discover(const std::string& email);
InstanceManifest instance_from_server(const std::string& address);
void instance_select(InstanceManifest manifest);
InstanceManifest current_instance();
std::string instance_dr_key();

namespace instance {

inline constexpr std::string_view kManifestPath = "/.well-known/vesk-kestrin.json";
inline constexpr std::string_view kRedirectRefused = "the manifest redirected somewhere that is not https";

// The built-in default instance and its disaster-recovery verify key.
InstanceManifest default_instance();
std::string_view builtin_dr_key();
// Whether the manifest's API host is the default instance's.
bool is_default(const InstanceManifest& manifest);
// `dr_base` and `path` joined with exactly one "/".
std::string dr(const InstanceManifest& manifest, std::string_view path);

KestrinError invalid(std::string detail);
// The URL's host, ASCII letters lowered; none without an http(s) prefix or a host.
std::optional<std::string> host_of(std::string_view url);
// The trimmed base, or `fallback` when blank; throws KestrinError::InvalidInput naming `name`.
std::string base(std::string_view name, std::string_view value, std::string_view fallback);
// The trimmed key text, empty or base64 of 32 bytes; throws KestrinError::InvalidInput.
std::string dr_key(std::string_view text);

std::optional<std::string> email_domain(std::string_view email);
std::string server_origin(std::string_view address);

// One fetch: the status and body text, or a failure text.
struct Fetched {
  std::uint16_t status = 0;
  std::string body;
};
using FetchResult = std::variant<Fetched, std::string>;
using Fetch = std::function<FetchResult(const std::string& url)>;

InstanceManifest discover_with(std::string_view email, const Fetch& fetch);
InstanceManifest from_server_with(std::string_view address, const Fetch& fetch);
// GET over the kit's client with the discovery limits, following at most 3
// redirects itself, each hop checked with `base("redirect", …)` first.
FetchResult fetch_live(const std::string& url);

std::shared_ptr<const InstanceManifest> current_instance_arc();

}  // namespace instance
}  // namespace kestrin
