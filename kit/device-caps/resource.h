// Resources: what one device call touches (a folder with a search query, a
// link, a text, a file or the clipboard), with their JSON and tag forms, the
// subject text the person reads, and the checks a resource passes before a
// prompt, a consent or a call: its shape must fit the function, paths become
// canonical, links and texts must be plain, and a file reached through a link
// must stay inside the folder it was allowed under. No file is opened and no
// link resolved here: the caller passes in what it found on the device.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/device-caps/deny.h"
#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/function.h"
#include "kit/json/fwd.h"

namespace vesk::kit::device_caps {

struct Resource {
  struct Folder {
    std::string root;
    std::string query;  // a search text; empty when the folder itself is meant
    bool operator==(const Folder&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct Clipboard {
    bool operator==(const Clipboard&) const = default;
  };
  using Value = std::variant<Folder, Url, Text, File, Clipboard>;
  Value value;

  Resource() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, Resource>)
  Resource(V&& v) : value(std::forward<V>(v)) {}

  template <class K> const K* as() const { return std::get_if<K>(&value); }
  template <class K> K* as() { return std::get_if<K>(&value); }

  // "folder", "url", "text", "file" or "clipboard".
  std::string_view kind() const;
  // What names the resource to the person and in audit rows.
  std::string subject() const;
  // "res", the kind word, then the members (a folder always writes its query).
  std::vector<std::string> to_tag() const;
  // Reads a res tag; "bad_resource" when it is malformed. Nothing is made canonical.
  static Result<Resource> from_tag(std::span<const std::string> tag);

  bool operator==(const Resource&) const = default;
};

// The object form {"kind": word, members...}; every member of the kind is
// required, others are ignored. Throws KitError::Json as every reader does.
void json_read(json::Cursor& c, Resource& out);
void json_write(json::Writer& w, const Resource& r);

namespace resource {

inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxQueryChars = 200;
inline constexpr std::size_t kMaxTextChars = 8000;

// The canonical form of an absolute path: no empty, "." or ".." components,
// no trailing "/". Refused with "bad_path".
Result<std::string> normalise(std::string_view path);
// The path is the root, lies inside it, or the root is "/" (both canonical).
bool under(std::string_view path, std::string_view root);

}  // namespace resource

// Fits the resource to the function (by its resource kind), storing the
// canonical path or root back into it, and applies the deny policy.
Check check_shape(const Function& function, Resource& res, const DenyPolicy& deny);
// At most `max_chars` characters and no control character but tab and line feed.
Check plain_text_ok(std::string_view text, std::size_t max_chars, std::string_view name);
// The canonical real path of a file asked as `asked`, which the device
// resolved to `real`; both pass the deny policy and, with a root, both must
// lie under it.
Result<std::string> check_real_path(std::string_view asked, std::string_view real,
                                    std::optional<std::string_view> root, const DenyPolicy& deny);
// A plain https link with a host and no login in it.
Check check_url(std::string_view link);

}  // namespace vesk::kit::device_caps
