#include "kit/files/local_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kit/kit_error.h"
#include "kit/text/quoted.h"
#include "kit/files/read_file.h"
#include "kit/text/utf8.h"
#include "kit/files/write_atomic.h"

namespace vesk::kit {
namespace fs = std::filesystem;

namespace {

bool is_refused_key(std::string_view key) {
  return key.empty() || key.front() == '.' || key.find_first_of("/\\") != std::string_view::npos ||
         key.find('\0') != std::string_view::npos;
}

}  // namespace

LocalCache::LocalCache(const fs::path& files_dir) : folder_(files_dir / "cache") {
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
}

fs::path LocalCache::path(std::string_view key) const {
  if (is_refused_key(key)) throw KitError{KitError::InvalidInput{"bad cache key " + quoted(key)}};
  return folder_ / fs::path(std::string(key));
}

CacheEntry LocalCache::read_entry(std::string_view key) const {
  if (is_refused_key(key)) return {};
  auto file = read_file(path(key));
  if (!file.ok()) return {std::nullopt, file.error != ENOENT};
  if (!utf8::is_valid(file.bytes)) return {};
  return {std::move(file.bytes)};
}

void LocalCache::write(std::string_view key, std::string_view text) const { write_atomic(path(key), text); }

bool LocalCache::write_if_changed(std::string_view key, std::string_view text) const {
  if (auto stored = read(key); stored && *stored == text) return false;
  write(key, text);
  return true;
}

void LocalCache::remove(std::string_view key) const {
  if (is_refused_key(key)) return;
  std::error_code ignored;
  fs::remove(path(key), ignored);
}

std::vector<std::string> LocalCache::keys() const {
  std::vector<std::string> keys;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return keys;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name) || name.ends_with(".tmp")) continue;
    keys.push_back(std::move(name));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<int64_t> LocalCache::modified_ms(std::string_view key) const {
  if (is_refused_key(key)) return std::nullopt;
  struct stat info {};
  if (::stat(path(key).c_str(), &info) != 0) return std::nullopt;
  const auto& when = info.st_mtim;
  if (when.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(when.tv_sec) * 1000 + when.tv_nsec / 1'000'000;
}

namespace cache {

std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char byte : text) {
    const bool continuation = (byte & 0xC0) == 0x80;
    if (continuation) continue;  // the lead byte already stood for the whole character
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-';
    out.push_back(kept ? static_cast<char>(byte) : '_');
  }
  return out;
}

std::string instance_key(std::string_view prefix, std::string_view session, std::string_view instance,
                         std::string_view ext) {
  std::string key(prefix);
  key += '-';
  key += safe(session);
  key += '~';
  key += safe(instance);
  key += '.';
  key += ext;
  return key;
}

std::optional<std::pair<std::string, std::string>> parse_instance_key(std::string_view key, std::string_view prefix,
                                                                      std::string_view ext) {
  if (!key.starts_with(prefix) || key.size() <= prefix.size() || key[prefix.size()] != '-') return std::nullopt;
  std::string_view rest = key.substr(prefix.size() + 1);
  if (rest.size() < ext.size() + 1 || !rest.ends_with(ext) || rest[rest.size() - ext.size() - 1] != '.')
    return std::nullopt;
  std::string_view middle = rest.substr(0, rest.size() - ext.size() - 1);
  const auto tilde = middle.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0) return std::nullopt;
  return std::pair{std::string(middle.substr(0, tilde)), std::string(middle.substr(tilde + 1))};
}

}  // namespace cache
}  // namespace vesk::kit
