/*
 * Loads fixture text from under one folder: the name is checked before a path is built from it,
 * then the bytes are read and must be valid UTF-8, and each failure names the fixture.
 */
#include "kit/files/fixtures.h"

#include <cstring>

#include "kit/kit_error.h"
#include "kit/text/quoted.h"
#include "kit/files/read_file.h"
#include "kit/text/utf8.h"

namespace vesk::kit {
namespace {

bool is_refused_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  // The explicit length 2 keeps the NUL in the set; read as a plain literal, it would end after
  // the backslash.
  if (name.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty part comes from a leading, doubled or trailing slash: "a/b" passes, while "/a",
    // "a//b" and "a/" are refused.
    if (part.empty() || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string Fixtures::text(std::string_view name) const {
  if (is_refused_name(name)) throw KitError{KitError::InvalidInput{"bad fixture name " + quoted(name)}};
  auto file = read_file(dir_ / std::filesystem::path(std::string(name)));
  const std::string prefix = "fixture " + std::string(name) + ": ";
  if (!file.ok()) throw KitError{KitError::Io{prefix + std::strerror(file.error)}};
  if (!utf8::is_valid(file.bytes)) throw KitError{KitError::Io{prefix + "stream did not contain valid UTF-8"}};
  return std::move(file.bytes);
}

KitError fixture_json_error(std::string_view name, const KitError& reader_error) {
  const auto* json = std::get_if<KitError::Json>(&reader_error.value);
  // A Json error gives its bare detail, so its own display text is not nested inside the new
  // message.
  std::string detail = json ? json->detail : reader_error.display();
  return KitError{KitError::Json{"fixture " + std::string(name) + ": " + detail}};
}

std::string fixture_text(const std::string& dir, const std::string& name) { return Fixtures(dir).text(name); }

}  // namespace vesk::kit
