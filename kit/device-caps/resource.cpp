/*
 * Handles what a call acts on: one of five resource kinds, its forms as tag, JSON and readable
 * subject, and the checks it must pass. The tag and JSON readers test form only and keep paths as
 * written. `check_shape` then makes the path canonical in place and applies the deny policy, so it
 * belongs before any use that compares paths or keys requests. `check_real_path` takes the path
 * the asked one really leads to and tests both. All of it works on text and does not touch the
 * disk.
 */
#include "kit/device-caps/resource.h"

#include <array>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace vesk::kit::device_caps {

namespace {

// Indexed by the variant's alternative number in `kind`, so the order here must follow the
// variant's; the same words are matched in `from_tag` and `json_read`.
constexpr std::array<std::string_view, 5> kKindWords{"folder", "url", "text", "file", "clipboard"};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Goes by code point because bytes 0x80 to 0x9F also occur inside ordinary letters: "À" is C3 80
// in UTF-8, and a byte test would refuse it.
bool has_control(std::string_view text, bool allow_tab_and_line_feed) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = unicode::decode(text, i);
    i += c.len;
    if (allow_tab_and_line_feed && (c.cp == U'\t' || c.cp == U'\n')) continue;
    if (is_control(c.cp)) return true;
  }
  return false;
}

Refusal bad_resource(std::string message) { return Refusal("bad_resource", std::move(message)); }
Refusal bad_path(std::string_view message) { return Refusal("bad_path", std::string(message)); }

Refusal wrong_kind(const Function& f, const Resource& res) {
  return bad_resource(std::string(f.name) + " does not take a " + std::string(res.kind()) + " resource");
}

// Makes the text canonical in place.
Check normalise_in_place(std::string& path) {
  // On refusal the caller's path is left as it was.
  auto canonical = resource::normalise(path);
  if (!canonical) return canonical.refusal();
  path = std::move(canonical).value();
  return std::nullopt;
}

}  // namespace

std::string_view Resource::kind() const { return kKindWords[value.index()]; }

// A text is given by its length only, so its content stays out of labels: five characters give
// "text (5 characters)". A folder gives its root and query, as in "/home ? tax".
std::string Resource::subject() const {
  if (const auto* f = as<Folder>()) return f->root + " ? " + f->query;
  if (const auto* u = as<Url>()) return u->url;
  if (const auto* t = as<Text>()) return "text (" + std::to_string(unicode::char_count(t->text)) + " characters)";
  if (const auto* f = as<File>()) return f->path;
  return "clipboard";
}

// Carries the full content, unlike `subject`, since request keys are built from it. A folder
// writes its query even when empty, giving four elements.
std::vector<std::string> Resource::to_tag() const {
  std::vector<std::string> tag{"res", std::string(kind())};
  if (const auto* f = as<Folder>()) {
    tag.push_back(f->root);
    tag.push_back(f->query);
  } else if (const auto* u = as<Url>()) {
    tag.push_back(u->url);
  } else if (const auto* t = as<Text>()) {
    tag.push_back(t->text);
  } else if (const auto* p = as<File>()) {
    tag.push_back(p->path);
  }
  return tag;
}

Result<Resource> Resource::from_tag(std::span<const std::string> tag) {
  const Refusal malformed = bad_resource("res tag is malformed");
  if (tag.size() < 2 || tag[0] != "res") return malformed;
  const std::string& kind = tag[1];
  // Comes before the length test because a clipboard tag has just two elements.
  if (kind == "clipboard") return Resource(Clipboard{});
  if (tag.size() < 3) return malformed;
  // A missing query reads as an empty one; elements past those a kind uses are ignored.
  if (kind == "folder") return Resource(Folder{tag[2], tag.size() > 3 ? tag[3] : std::string()});
  if (kind == "url") return Resource(Url{tag[2]});
  if (kind == "text") return Resource(Text{tag[2]});
  if (kind == "file") return Resource(File{tag[2]});
  return malformed;
}

// Members may come in any order, so all are held as raw values until the kind is known. Only those
// the kind needs are then converted: a stray "url" beside kind "clipboard" is not checked for its
// type.
void json_read(json::Cursor& c, Resource& out) {
  static constexpr std::string_view keys[] = {"kind", "root", "query", "url", "text", "path"};
  static constexpr json::RecordShape shape{"Resource", keys, 0x1u, false};
  if (c.kind() != json::TokenKind::BeginObject) c.wrong_type("struct Resource");
  std::array<std::optional<json::Value>, std::size(keys)> members;
  std::array<std::size_t, std::size(keys)> member_at{};
  json::RecordReader record(c, shape);
  while (auto field = record.next()) {
    member_at[*field] = c.position();
    json::json_read(c, members[*field].emplace());
  }
  // The loop has consumed the closing brace, so this is its position, where a missing member is
  // reported.
  const std::size_t close_at = c.position() - 1;

  auto member = [&](std::size_t i) {
    if (!members[i]) c.fail_at(close_at, "missing field `" + std::string(keys[i]) + "`");
    // The conversion works on a detached value and cannot tell where it stood in the input; its
    // detail is raised again at the position noted while reading.
    try {
      return json::from_value<std::string>(*members[i]);
    } catch (const KitError& e) {
      c.fail_at(member_at[i], std::get<KitError::Json>(e.value).detail);
    }
  };
  const std::string kind = member(0);
  // Unlike the tag form, JSON requires "query" for a folder, even when empty; `json_write`
  // therefore always writes it.
  if (kind == "folder") out = Resource::Folder{member(1), member(2)};
  else if (kind == "url") out = Resource::Url{member(3)};
  else if (kind == "text") out = Resource::Text{member(4)};
  else if (kind == "file") out = Resource::File{member(5)};
  else if (kind == "clipboard") out = Resource::Clipboard{};
  else c.fail_at(member_at[0], "unknown variant, expected one of `folder`, `url`, `text`, `file`, `clipboard`");
}

void json_write(json::Writer& w, const Resource& r) {
  w.begin_object();
  w.key("kind");
  w.string(r.kind());
  if (const auto* f = r.as<Resource::Folder>()) {
    w.key("root");
    w.string(f->root);
    w.key("query");
    w.string(f->query);
  } else if (const auto* u = r.as<Resource::Url>()) {
    w.key("url");
    w.string(u->url);
  } else if (const auto* t = r.as<Resource::Text>()) {
    w.key("text");
    w.string(t->text);
  } else if (const auto* p = r.as<Resource::File>()) {
    w.key("path");
    w.string(p->path);
  }
  w.end_object();
}

namespace resource {

// Works on the text alone and follows no links. "/a/./b//../c/" becomes "/a/c": the empty and "."
// parts are skipped and ".." removes b. "/a/.." gives "/", while "/.." is refused.
Result<std::string> normalise(std::string_view path) {
  if (!path.starts_with('/')) return bad_path("path must be absolute");
  if (path.size() > kMaxPathBytes || has_control(path, false))
    return bad_path("path has control characters or is too long");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With `<=` a trailing "/" yields one last empty part, which is skipped; `start` then passes the
  // end and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return bad_path("path climbs above /");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::string("/");
  std::string out;
  out.reserve(path.size());
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

// Both paths must be canonical. The test for "/" after the root keeps /ab from counting as under
// /a. The root "/" needs its own case because no second slash follows it.
bool under(std::string_view path, std::string_view root) {
  return root == "/" || path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace resource

// The limit is in characters, not bytes. Tab and line feed pass; a carriage return is refused.
Check plain_text_ok(std::string_view text, std::size_t max_chars, std::string_view name) {
  if (unicode::char_count(text) > max_chars)
    return bad_resource(std::string(name) + " is longer than " + std::to_string(max_chars) + " characters");
  if (has_control(text, true)) return bad_resource(std::string(name) + " has control characters");
  return std::nullopt;
}

Check check_url(std::string_view link) {
  bool plain = link.size() <= resource::kMaxUrlBytes;
  for (std::size_t i = 0; plain && i < link.size();) {
    const auto c = unicode::decode(link, i);
    i += c.len;
    plain = !unicode::is_white_space(c.cp) && !is_control(c.cp);
  }
  if (!plain) return bad_resource("link has spaces, control characters or is too long");
  constexpr std::string_view kScheme = "https://";
  // Matched byte for byte, so a scheme in capitals is refused too.
  if (!link.starts_with(kScheme)) return bad_resource("only https links open");
  const std::string_view rest = link.substr(kScheme.size());
  // The host part ends at the first "/", "?" or "#", or at the end of the link, so an "@" further
  // on is no reason to refuse.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return bad_resource("link has no host, or carries a login in it");
  return std::nullopt;
}

// A `break` means the resource does not fit the function and leads to the wrong-kind refusal at
// the end. `res` can come back with its path rewritten even when a later test refuses it.
Check check_shape(const Function& function, Resource& res, const DenyPolicy& deny) {
  switch (function.res_kind) {
    case ResKind::FolderSearch: {
      auto* folder = res.as<Resource::Folder>();
      if (!folder) break;
      // Has to come before the deny check, so that the policy sees the canonical path and not a
      // spelling with ".." in it.
      if (auto r = normalise_in_place(folder->root)) return r;
      if (auto r = plain_text_ok(folder->query, resource::kMaxQueryChars, "query")) return r;
      if (auto r = deny.check_path(folder->root)) return r;
      return deny.check_text(folder->query);
    }
    case ResKind::Url: {
      const auto* url = res.as<Resource::Url>();
      if (!url) break;
      if (auto r = check_url(url->url)) return r;
      return deny.check_text(url->url);
    }
    case ResKind::Text: {
      const auto* text = res.as<Resource::Text>();
      if (!text) break;
      return plain_text_ok(text->text, resource::kMaxTextChars, "text");
    }
    case ResKind::Path: {
      std::string* path = nullptr;
      if (auto* file = res.as<Resource::File>()) path = &file->path;
      // A folder without a query stands for the folder itself and is accepted as a path; one with
      // a query is a search and is refused here.
      if (auto* folder = res.as<Resource::Folder>(); folder && folder->query.empty()) path = &folder->root;
      if (!path) break;
      if (auto r = normalise_in_place(*path)) return r;
      return deny.check_path(*path);
    }
    case ResKind::Clipboard:
      if (res.as<Resource::Clipboard>()) return std::nullopt;
      break;
    case ResKind::Mail:
    // None of the five resource kinds fits these, so every call with them is refused.
    case ResKind::Screen: break;
  }
  return wrong_kind(function, res);
}

Result<std::string> check_real_path(std::string_view asked, std::string_view real,
                                    std::optional<std::string_view> root, const DenyPolicy& deny) {
  auto canonical_asked = resource::normalise(asked);
  if (!canonical_asked) return canonical_asked.refusal();
  auto canonical_real = resource::normalise(real);
  if (!canonical_real) return canonical_real.refusal();
  // Both names are checked: an allowed name may lead to a denied file, and a denied name may lead
  // to an allowed one.
  if (auto r = deny.check_path(*canonical_asked)) return *r;
  if (auto r = deny.check_path(*canonical_real)) return *r;
  // Without a root the deny policy alone decides. On success the result is the real path, not the
  // asked one.
  if (!root) return std::move(canonical_real).value();
  auto canonical_root = resource::normalise(*root);
  if (!canonical_root) return canonical_root.refusal();
  if (!resource::under(*canonical_asked, *canonical_root))
    return Refusal("outside_folder", *canonical_asked + " is not under " + *canonical_root);
  // With root /home/a, asking for /home/a/x that leads to /srv/x ends here, while asking for
  // /srv/x directly ends in the test above. The root is compared as given, so it must itself be a
  // real path: a root reached through a link would make its own files look outside.
  if (!resource::under(*canonical_real, *canonical_root))
    return Refusal("symlink_escape", *canonical_asked + " leads outside " + *canonical_root);
  return std::move(canonical_real).value();
}

}  // namespace vesk::kit::device_caps
