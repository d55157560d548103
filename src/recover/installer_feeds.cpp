/*
 * Turns the text of two feeds into download records, or into nothing when a required field is
 * missing or malformed. get_text fetches a body, and parse_index and parse_appcast are pure
 * functions over such text, each with the base address its URLs are built on or checked against.
 * The Android side walks a JSON tree through pointers, while the Mac side scans for one tag and
 * reads its attributes as plain text. Both end in the same name and digest checks; a size that is
 * absent or unreadable is merely left empty.
 */
#include "src/recover/installer_feeds.h"

#include <algorithm>
#include <charconv>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "src/recover/fetch.h"

namespace kestrin::recover::installer_offer {
namespace {

using vesk::kit::json::Value;

constexpr std::size_t kMaxName = 121;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Upper-case digits are refused because digests are compared as plain strings with the lower-case
// hex that sha256_file returns.
bool lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result points into `root`, so it is valid only while that tree lives unchanged.
const Value* path_of(const Value& root, std::initializer_list<std::string_view> names) {
  const Value* at = &root;
  for (const std::string_view name : names) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::int64_t> integer(const Value* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->as_i64();
}

// A decimal signed 64-bit integer with an optional leading '+' or '-', and nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  // std::from_chars takes a leading '-' but no '+', so the plus is removed here. Without the
  // second check "+-5" would then be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit without an error, so "12x" gives 12 with `end` at the
  // 'x'; only a fully consumed text counts. A value beyond 64 bits sets `error`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool safe_name(std::string_view name) {
  // The empty test must come first, since front() needs a character. The stricter first character
  // keeps out names that begin with '.' or '-'.
  if (name.empty() || name.size() > kMaxName || !ascii_alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  char32_t previous = U' ';
  for (std::size_t at = 0; at < tag.size();) {
    // Requiring white space before the name keeps `data-url="` from answering a search for `url`.
    const bool starts_here = at == 0 || vesk::kit::unicode::is_white_space(previous);
    if (starts_here && tag.substr(at).starts_with(needle)) {
      const std::size_t from = at + needle.size();
      const std::size_t close = tag.find('"', from);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(tag.substr(from, close - from));
    }
    // Steps by whole characters rather than bytes, so that white space several bytes long is
    // recognised too.
    const auto c = vesk::kit::unicode::decode(tag, at);
    previous = c.cp;
    at += c.len;
  }
  return std::nullopt;
}

std::optional<std::string> get_text(const std::string& url) {
  const GetResult result = get_bytes(url);
  const Got* got = std::get_if<Got>(&result);
  if (got == nullptr || got->status < 200 || got->status > 299) return std::nullopt;
  std::string text(got->body.begin(), got->body.end());
  if (!vesk::kit::utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<Artefact> parse_index(std::string_view text, std::string_view base) {
  Value root;
  try {
    root = vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
  const Value* versions = path_of(root, {"packages", "net.vesk.kestrin.native", "versions"});
  if (versions == nullptr) return std::nullopt;
  std::vector<const Value*> listed;
  if (const auto* array = versions->if_array()) {
    for (const Value& v : *array) listed.push_back(&v);
  } else if (const auto* object = versions->if_object()) {
    for (const auto& [key, v] : *object) listed.push_back(&v);  // ascending key order
  } else {
    return std::nullopt;
  }
  const Value* newest = nullptr;
  std::int64_t newest_code = 0;
  for (const Value* version : listed) {
    const std::optional<std::int64_t> code = integer(path_of(*version, {"manifest", "versionCode"}));
    // One version without an integer code refuses the whole index; it is not passed over.
    if (!code) return std::nullopt;
    // On equal codes the later entry wins: 7, 9, 9 selects the third. The null test lets the first
    // entry in whatever its code, even a negative one.
    if (newest == nullptr || *code >= newest_code) {
      newest = version;
      newest_code = *code;
    }
  }
  if (newest == nullptr) return std::nullopt;
  const Value* name_value = path_of(*newest, {"file", "name"});
  const Value* sha_value = path_of(*newest, {"file", "sha256"});
  if (name_value == nullptr || name_value->if_string() == nullptr) return std::nullopt;
  if (sha_value == nullptr || sha_value->if_string() == nullptr) return std::nullopt;
  // Leading slashes are dropped, so "/a.apk" becomes "a.apk"; a slash further in stays and makes
  // safe_name refuse the name.
  std::string_view name = *name_value->if_string();
  while (name.starts_with('/')) name.remove_prefix(1);
  const std::string& sha = *sha_value->if_string();
  if (!safe_name(name) || !name.ends_with(".apk") || !lower_hex64(sha)) return std::nullopt;
  return Artefact{"android", std::string(name), std::string(base) + std::string(kAndroidFeed) + std::string(name), sha,
                  integer(path_of(*newest, {"file", "size"}))};
}

std::optional<Artefact> parse_appcast(std::string_view text, std::string_view base) {
  constexpr std::string_view kOpen = "<enclosure";
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + kOpen.size();
  const std::size_t close = text.find('>', from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(from, close - from);
  const std::optional<std::string> url = attr(tag, "url");
  const std::optional<std::string> sha = attr(tag, "vesk:sha256");
  if (!url || !sha) return std::nullopt;
  const std::string prefix = std::string(base) + std::string(kMacFeed);
  // The prefix must match before it is cut off below. What remains is the file name, so a URL into
  // a subfolder keeps a '/' and is refused.
  if (!url->starts_with(prefix) || !url->ends_with(".dmg") || !lower_hex64(*sha)) return std::nullopt;
  const std::string name = url->substr(prefix.size());
  // safe_name alone would accept consecutive dots, as in "a..dmg".
  if (!safe_name(name) || name.find("..") != std::string::npos) return std::nullopt;
  const std::optional<std::string> length = attr(tag, "length");
  return Artefact{"mac", name, *url, *sha, length ? decimal(*length) : std::nullopt};
}

}  // namespace kestrin::recover::installer_offer
