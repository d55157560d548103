#include "src/signing/sign_requests.h"

#include <algorithm>

namespace kestrin::sign_requests {
namespace {

constexpr std::string_view kSignPrefix = "zizizirirav://sign/";
constexpr std::size_t kIdLength = 36;

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The id that starts at `at`, lower-cased, or empty when fewer than 36 id characters follow.
std::string id_at(std::string_view text, std::size_t at) {
  if (text.size() - at < kIdLength) return {};
  std::string id(text.substr(at, kIdLength));
  if (!std::all_of(id.begin(), id.end(), is_id_char)) return {};
  for (char& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

}  // namespace

std::vector<std::string> ids(std::string_view text) {
  std::vector<std::string> found;
  std::size_t from = 0;
  while (true) {
    const std::size_t hit = text.find(kSignPrefix, from);
    if (hit == std::string_view::npos) return found;
    const std::size_t id_start = hit + kSignPrefix.size();
    std::string id = id_at(text, id_start);
    if (id.empty()) {
      from = hit + 1;
      continue;
    }
    if (std::find(found.begin(), found.end(), id) == found.end()) found.push_back(std::move(id));
    from = id_start + kIdLength;
  }
}

}  // namespace kestrin::sign_requests
