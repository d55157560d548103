/*
 * Reads a link in steps: the ends are trimmed, the query and outer slashes are dropped where they
 * carry no meaning, and the rest is matched by exact text, prefix or path segment. dr_link_parse
 * hands what it does not match to sign_link_parse, so one call covers both kinds, while gate links
 * have their own parser. Nothing is kept between calls.
 */
#include "src/app/shortcuts.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "kit/text/unicode.h"
#include "src/signing/sign_requests.h"

namespace kestrin::app {
namespace {

constexpr std::string_view kScheme = "zizizirirav://";
constexpr std::string_view kSignLink = "zizizirirav://sign/";

std::string_view before_query(std::string_view text) { return text.substr(0, text.find('?')); }

std::string_view trim_slashes_end(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return trim_slashes_end(text);
}

// The first `most` segments of the path; a link reads no further, however many it holds.
std::vector<std::string_view> segments(std::string_view path, std::size_t most) {
  // The items are views into `path` and last only as long as its text. An empty path still gives
  // one empty segment, so with `most` above 0 the caller may use front() unchecked.
  std::vector<std::string_view> out;
  while (out.size() < most) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_gate_id(std::string_view id) {
  const auto id_char = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; };
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char);
}

}  // namespace

std::optional<Shortcut> dr_link_parse(const std::string& uri) {
  const std::string_view link = trim_slashes_end(before_query(vesk::kit::unicode::trim(uri)));
  if (link == "zizizirirav://dr/cosign") return Shortcut{Shortcut::OpenCosign{}};
  if (link == "zizizirirav://dr/rescue") return Shortcut{Shortcut::OpenRescue{}};
  return sign_link_parse(uri);
}

std::optional<Shortcut> sign_link_parse(const std::string& uri) {
  const std::string_view text = vesk::kit::unicode::trim(uri);
  if (!text.starts_with(kSignLink)) return std::nullopt;
  std::vector<std::string> ids = sign_requests::ids(text, 2);  // a second distinct id already refuses the link
  if (ids.size() != 1) return std::nullopt;
  return Shortcut{Shortcut::OpenSign{std::move(ids.front())}};
}

std::optional<Shortcut> gate_link_parse(const std::string& uri) {
  std::string_view text = vesk::kit::unicode::trim(uri);
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const std::vector<std::string_view> parts = segments(trim_slashes(before_query(text)), 3);
  if (parts.front() != "gates") return std::nullopt;
  Shortcut::OpenGate gate{};
  // A second segment that is no id still opens the gates, with `id` and `talk` left as
  // initialised: "gates/xyz/talk" gives neither.
  if (parts.size() > 1 && is_gate_id(parts[1])) {
    gate.id = std::string(parts[1]);
    gate.talk = parts.size() > 2 && parts[2] == "talk";
  }
  return Shortcut{std::move(gate)};
}

// The id is pasted in unchecked; gate_link_parse gives it back only if is_gate_id accepts it.
std::string gate_link_talk(const std::string& id) { return "zizizirirav://gates/" + id + "/talk"; }

}  // namespace kestrin::app
