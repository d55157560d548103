/*
 * Decides which server the app talks to: it checks instance manifests, fetches them for a mail
 * domain or a typed address, and holds the one in use. A fetched body goes through instance_parse,
 * where each URL passes `base` and absent optional members take defaults. Discovery by email falls
 * back to the default instance when the domain, the fetch or the parse fails, while a typed
 * address reports such failures by exception. The fetch is a parameter, for which the public entry
 * points supply fetch_live. The selected manifest sits behind a reader-writer lock and is replaced
 * whole.
 */
#include "src/api/instance.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "kit/process/lasting.h"
#include "kit/net/cleartext.h"
#include "kit/net/http.h"
#include "kit/text/media_host.h"
#include "kit/text/unicode.h"
#include "src/ui_thread.h"

namespace kestrin {
namespace instance {
namespace {

namespace unicode = vesk::kit::unicode;

constexpr std::string_view kApiHost = "api.vesk.app";
constexpr std::string_view kRescueHost = "rescue.vesk.app";
// The public half only; the signing half is kept offline by the maker.
constexpr std::string_view kBuiltinDrKey = "v4gZUbcZ2Qj8ND3/4zXIB3R8qyCVzJTtErTKIfaseYU=";

constexpr int kMaxRedirects = 3;
// One budget for the whole chain of redirects, not for each request.
constexpr auto kFetchBudget = std::chrono::milliseconds(6'000);
constexpr long kConnectMs = 4'000;
constexpr std::size_t kMaxManifestBytes = 65'536;

// Covers the C1 range as well as the ASCII controls, so U+0085 counts too. It takes decoded
// characters; raw UTF-8 bytes would match by mistake.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view without_scheme(std::string_view url) {
  if (url.starts_with("https://")) return url.substr(8);
  if (url.starts_with("http://")) return url.substr(7);
  return {};
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_space_or_control(std::string_view text) {
  for (char32_t c : unicode::chars(text))
    if (is_control(c) || unicode::is_white_space(c)) return true;
  return false;
}

// Plain http by the kit's one cleartext rule. Credentials are left out first, so that the next step refuses them
// in its own words.
bool loopback_http(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://").size());
  // The authority ends at the first of "/?#", and the last "@" inside it ends the credentials:
  // "u:p@localhost/x" is judged as "localhost/x", while an "@" in the path has no effect.
  if (const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  return vesk::kit::net::secure_http_url("http://" + std::string(rest));
}

std::string clean_name(std::string_view raw) {
  std::string kept;
  std::size_t count = 0;
  for (char32_t c : unicode::chars(raw)) {
    if (is_control(c)) continue;
    // Controls are skipped before counting, so the limit is 60 kept characters, not bytes. The
    // trim comes afterwards and can make the name shorter still.
    if (count++ == 60) break;
    unicode::append_utf8(kept, c);
  }
  return std::string(unicode::trim(kept));
}

}  // namespace

KestrinError invalid(std::string detail) { return KestrinError{KestrinError::InvalidInput{std::move(detail)}}; }

InstanceManifest default_instance() {
  const std::string api = "https://" + std::string(kApiHost);
  const std::string media = "https://" + std::string(vesk::kit::media_host);
  const std::string installers = media + "/apps";
  // The values are placed by position and must follow the member order of InstanceManifest;
  // strings in another order would still compile. The empty last one makes instance_dr_key use the
  // built-in key.
  return InstanceManifest{"VESK",  api, api, media + "/dr/", "https://" + std::string(kRescueHost), installers,
                          installers + "/vesk-kestrin-mac/appcast.xml", ""};
}

std::string_view builtin_dr_key() { return kBuiltinDrKey; }

bool is_default(const InstanceManifest& manifest) {
  // Only hosts are compared, so another port, path or letter case on the default host still counts
  // as the default instance.
  return host_of(manifest.api) == host_of(default_instance().api);
}

// Leaves exactly one slash at the joint: a base ending in "/dr/" and the path "/a/b" give
// "/dr/a/b".
std::string dr(const InstanceManifest& manifest, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(trim_trailing_slashes(manifest.dr_base)) + "/" + std::string(path);
}

std::optional<std::string> host_of(std::string_view url) {
  std::string_view rest = without_scheme(unicode::trim(url));
  // The path is cut off first, so that an "@" inside it is not taken for the end of credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 address keeps its brackets and colons: "[::1]:8080" gives "[::1]". Any other
  // host ends at its first colon, so "box:8080" gives "box".
  const std::string_view host =
      rest.starts_with('[') ? rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1)
                            : rest.substr(0, rest.find(':'));
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

// Checks one URL and returns it trimmed but otherwise unchanged; trailing slashes are left to the
// caller. An empty value returns the fallback, which is not checked. `name` only labels the error.
std::string base(std::string_view name, std::string_view value, std::string_view fallback) {
  const std::string_view trimmed = unicode::trim(value);
  if (trimmed.empty()) return std::string(fallback);
  const std::optional<std::string> host = host_of(trimmed);
  const std::string label(name);
  if (!host) throw invalid(label + ": not a URL");
  if (!trimmed.starts_with("https://")) {
    if (!trimmed.starts_with("http://") || !loopback_http(trimmed)) throw invalid(label + ": must be an https URL");
  }
  const std::string_view after_scheme = trimmed.substr(trimmed.find("://") + 3);
  // Only the part before the first slash is searched, so an "@" in the path is allowed.
  const bool credentials = after_scheme.substr(0, after_scheme.find('/')).find('@') != std::string_view::npos;
  if (credentials || trimmed.find_first_of("?#") != std::string_view::npos || has_space_or_control(trimmed)) {
    throw invalid(label + ": no credentials, query or fragment");
  }
  return std::string(trimmed);
}

std::string dr_key(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  // Empty is valid and means that the instance names no key of its own.
  if (trimmed.empty()) return {};
  const auto bytes = vesk::kit::base64::decode(trimmed);
  // An ed25519 public key is 32 bytes long. The decoded bytes serve only for this check; the key
  // is kept as base64 text.
  if (!bytes || bytes->size() != 32) throw invalid("dr_key: not a base64 ed25519 public key");
  return std::string(trimmed);
}

}  // namespace instance

InstanceManifest instance_parse(const std::string& json) {
  using namespace instance;
  WireManifest wire;
  try {
    wire = vesk::kit::json::from_text<WireManifest>(json);
  } catch (const vesk::kit::KitError& e) {
    const auto* json = std::get_if<vesk::kit::KitError::Json>(&e.value);
    throw KestrinError{KestrinError::Json{"instance manifest: " + (json ? json->detail : std::string(e.what()))}};
  }
  // An absent version counts as 1, and any other number is refused before a member is used.
  const std::uint32_t version = wire.version.value_or(1);
  if (version != 1) throw invalid("instance manifest version " + std::to_string(version) + " is newer than this app");
  const InstanceManifest fallback = default_instance();
  InstanceManifest out;
  // This is the one required member: its empty fallback lets the next line notice that it is
  // absent. It is settled first because the name and link_base fall back on it.
  out.api = std::string(trim_trailing_slashes(base("api", wire.api, "")));
  if (out.api.empty()) throw invalid("instance manifest names no api");
  out.name = clean_name(wire.name);
  // A name of nothing but controls or spaces ends up here too. An api at "box.example:8443" then
  // gives the name "box.example".
  if (out.name.empty()) out.name = host_of(out.api).value_or("");
  out.link_base = std::string(trim_trailing_slashes(base("link_base", wire.link_base, out.api)));
  // dr_base keeps its trailing slash, since `dr` trims it when joining.
  out.dr_base = base("dr_base", wire.dr_base, fallback.dr_base);
  out.rescue_base = std::string(trim_trailing_slashes(base("rescue_base", wire.rescue_base, fallback.rescue_base)));
  out.installers_base =
      std::string(trim_trailing_slashes(base("installers_base", wire.installers_base, fallback.installers_base)));
  out.appcast = base("appcast", wire.appcast, fallback.appcast);
  out.dr_key = instance::dr_key(wire.dr_key);
  return out;
}

std::string instance_to_json(const InstanceManifest& m) {
  using vesk::kit::json::append_quoted;
  // The keys stand in alphabetical order, with "version" after them, so equal manifests give the
  // same text byte for byte. A new member belongs at its place in that order.
  const std::pair<std::string_view, const std::string*> members[] = {
      {"api", &m.api},         {"appcast", &m.appcast},     {"dr_base", &m.dr_base},
      {"dr_key", &m.dr_key},   {"installers_base", &m.installers_base}, {"link_base", &m.link_base},
      {"name", &m.name},       {"rescue_base", &m.rescue_base},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    append_quoted(out, key);
    out += ':';
    append_quoted(out, *value);
    // The comma after each pair is right because "version" follows the last one.
    out += ',';
  }
  out += "\"version\":1}";
  return out;
}

InstanceManifest instance_default() { return instance::default_instance(); }

bool instance_is_default(const InstanceManifest& manifest) { return instance::is_default(manifest); }

}  // namespace kestrin

// ---- discovery and the current instance -------------------------------------------------------------------

namespace kestrin {
namespace instance {
namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Owns one libcurl URL handle, released on each way out of `resolve`. It must not be copied, or
// the handle would be freed twice.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

// `location` resolved against `from`, as a browser resolves it; none when it does not form a URL.
std::optional<std::string> resolve(const std::string& from, const std::string& location) {
  UrlHandle h;
  if (!h.url || curl_url_set(h.url, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves a relative reference: "/m.json"
  // against "host/a/b" gives "host/m.json", and an absolute location replaces the whole URL.
  if (curl_url_set(h.url, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(h.url, CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocated the text and wants it back through curl_free, hence the copy.
  std::string out(text);
  curl_free(text);
  return out;
}

bool passes_redirect_rule(std::string_view url) {
  try {
    base("redirect", url, "");
    // `base` accepts an empty value by returning its fallback, so emptiness needs this test of its
    // own.
    return !unicode::trim(url).empty();
  } catch (const KestrinError&) {
    return false;
  }
}

std::string failure_text(const vesk::kit::KitError& e) {
  if (const auto* n = std::get_if<vesk::kit::KitError::Network>(&e.value)) return n->detail;
  if (const auto* i = std::get_if<vesk::kit::KitError::InvalidInput>(&e.value)) return i->detail;
  return e.what();
}

// The manifest behind the pointer is const and never edited in place. Readers copy the pointer
// under the lock and read after releasing it; a selection meanwhile leaves their old record alive
// and whole.
struct Current {
  std::shared_mutex lock;
  std::shared_ptr<const InstanceManifest> record = std::make_shared<const InstanceManifest>(default_instance());
};

Current& current() {
  // The first call builds the state, and only once even when several threads arrive together.
  static Current& state = *vesk::kit::make_lasting<Current>();
  return state;
}

// Serves a server that has no manifest: its origin becomes the api and the link base, while the
// remaining addresses stay those of the default instance.
InstanceManifest from_address(const std::string& origin) {
  InstanceManifest out = default_instance();
  out.name = host_of(origin).value_or("");
  out.api = origin;
  out.link_base = origin;
  return out;
}

}  // namespace

std::optional<std::string> email_domain(std::string_view email) {
  const std::string_view trimmed = unicode::trim(email);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view domain = unicode::trim(trimmed.substr(at + 1));
  while (domain.ends_with('.')) domain.remove_suffix(1);
  const std::string lowered = ascii_lower(domain);
  // 253 characters is the longest a DNS name can be as text. The required dot rules out bare names
  // such as "localhost".
  if (lowered.empty() || lowered.size() > 253 || lowered.find('.') == std::string::npos) return std::nullopt;
  if (lowered.front() == '.' || lowered.front() == '-' || lowered.find("..") != std::string::npos) return std::nullopt;
  // Only ASCII passes, so an international domain must come in its "xn--" form.
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  if (!std::all_of(lowered.begin(), lowered.end(), allowed)) return std::nullopt;
  const std::string_view last = std::string_view(lowered).substr(lowered.rfind('.') + 1);
  // A last label of digits alone marks an IPv4 address such as 10.0.0.1. The label cannot be empty
  // here, since trailing dots are already gone.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return lowered;
}

std::string server_origin(std::string_view address) {
  std::string text(trim_trailing_slashes(unicode::trim(address)));
  // An address without a scheme is taken as https: "box:8443/setup" ends as the https origin of
  // "box:8443".
  if (!text.starts_with("https://") && !text.starts_with("http://")) text = "https://" + text;
  const std::string checked = base("server address", text, "");
  const std::size_t scheme_end = checked.find("://") + 3;
  const std::string_view rest = std::string_view(checked).substr(scheme_end);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) throw invalid("server address: no host");
  // Keeps the scheme, host and port and drops the path, since the manifest path is appended to
  // this origin.
  return checked.substr(0, scheme_end) + std::string(authority);
}

InstanceManifest discover_with(std::string_view email, const Fetch& fetch) {
  const std::optional<std::string> domain = email_domain(email);
  if (!domain) return default_instance();
  // email_domain let through only letters, digits, hyphens and dots, so the domain cannot add a
  // port, path or credentials to this URL.
  const FetchResult got = fetch("https://" + *domain + std::string(kManifestPath));
  const auto* answer = std::get_if<Fetched>(&got);
  if (!answer || answer->status != 200) return default_instance();
  try {
    return instance_parse(answer->body);
  } catch (const KestrinError&) {
    return default_instance();
  }
}

InstanceManifest from_server_with(std::string_view address, const Fetch& fetch) {
  const std::string origin = server_origin(address);
  const FetchResult got = fetch(origin + std::string(kManifestPath));
  if (const auto* failure = std::get_if<std::string>(&got)) throw KestrinError{KestrinError::Network{*failure}};
  const Fetched& answer = std::get<Fetched>(got);
  if (answer.status == 200) return instance_parse(answer.body);
  // Only 404 is read as a server without a manifest. Any other status, such as 500, is reported,
  // so a passing failure does not select a guessed instance.
  if (answer.status == 404) return from_address(origin);
  throw KestrinError{KestrinError::Api{answer.status, "instance_manifest_unavailable"}};
}

FetchResult fetch_live(const std::string& first_url) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kFetchBudget;
  std::string url = first_url;
  // `hop` counts the redirects already followed: requests go out at hops 0 to 3, four at most, and
  // a redirect answered at hop 3 ends the fetch.
  for (int hop = 0;; ++hop) {
    // Stands at the top of the loop so that the first address and each redirect target meet the
    // same rule before a request is made.
    if (!passes_redirect_rule(url)) return std::string(kRedirectRefused);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::string("the manifest did not arrive within 6 s");
    vesk::kit::http::Limits limits;
    // Late in the budget the connect limit shrinks with it: with 1,500 ms left, 4,000 becomes
    // 1,500.
    limits.connect_ms = std::min<long>(kConnectMs, static_cast<long>(left));
    limits.total_ms = static_cast<long>(left);
    limits.max_body_bytes = kMaxManifestBytes;
    limits.strict_utf8 = true;
    vesk::kit::http::Answer answer;
    try {
      answer = vesk::kit::http::exchange("GET", url, {{"Accept", "application/json"}}, std::nullopt, limits);
    } catch (const vesk::kit::KitError& e) {
      return failure_text(e);
    }
    const std::optional<std::string> location = answer.header("location");
    // Error statuses are returned as answers too, for the callers to judge. A redirect status
    // without a location counts as final.
    if (!is_redirect(answer.status) || !location) return Fetched{answer.status, std::string(answer.body)};
    if (hop == kMaxRedirects) return std::string("the manifest redirected more than 3 times");
    const std::optional<std::string> next = resolve(url, *location);
    if (!next) return std::string(kRedirectRefused);
    url = *next;
  }
}

std::shared_ptr<const InstanceManifest> current_instance_arc() {
  Current& state = current();
  std::shared_lock read(state.lock);
  return state.record;
}

}  // namespace instance

InstanceManifest instance_discover(const std::string& email) {
  // The discovery below blocks on the network, for up to about the 6 s fetch budget.
  ui_thread::check([] { return "instance_discover"; });
  return instance::discover_with(email, instance::fetch_live);
}

InstanceManifest instance_from_server(const std::string& address) {
  ui_thread::check([] { return "instance_from_server"; });
  return instance::from_server_with(address, instance::fetch_live);
}

void instance_select(InstanceManifest manifest) {
  // Allocated before the lock is taken, so readers wait only for the swap.
  auto fresh = std::make_shared<const InstanceManifest>(std::move(manifest));
  instance::Current& state = instance::current();
  std::unique_lock write(state.lock);
  state.record.swap(fresh);
  write.unlock();  // the old record is released outside the lock
}

InstanceManifest current_instance() { return *instance::current_instance_arc(); }

std::string instance_dr_key() {
  const std::shared_ptr<const InstanceManifest> now = instance::current_instance_arc();
  // The default instance keeps the built-in key even when its manifest names another; a different
  // instance uses its own key, or the built-in one when it has none.
  if (instance::is_default(*now) || now->dr_key.empty()) return std::string(instance::builtin_dr_key());
  return now->dr_key;
}

}  // namespace kestrin
