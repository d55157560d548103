#include "src/recover/installer_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "kit/crypto/uuid.h"
#include "kit/files/folder.h"
#include "kit/files/posix_file.h"
#include "kit/kit_error.h"
#include "kit/process/openssl_gate.h"
#include "src/recover/checks.h"
#include "src/recover/installer_feeds.h"
#include "src/recover/restore_image_files.h"
#include "src/recover/restore_refresh.h"

namespace kestrin::recover::installer_offer {
namespace {

namespace fs = std::filesystem;
namespace http = vesk::kit::http;
using restore_image::files::Fd;
using vesk::kit::write_all;

constexpr std::size_t kPiece = 65'536;

// One GET streamed into `tmp`, stopped before the file would pass `limit` bytes. True when the whole
// body of a 2xx answer is in the file.
class Download {
 public:
  Download(fs::path tmp, std::int64_t limit) : tmp_(std::move(tmp)), limit_(limit) {}

  bool run(const std::string& url) {
    http::Limits limits = restore_image::download_agent();
    limits.on_body = [this](std::uint16_t status, const http::HeaderMap&, std::string_view piece) {
      return on_piece(status, piece);
    };
    http::Answer answer;
    try {
      answer = http::exchange("GET", url, {}, std::nullopt, limits);
    } catch (const std::exception&) {
      return false;
    }
    if (failed_ || !answer.ok()) return false;
    const bool whole = file_.ok() || open();  // an empty body still leaves an empty file
    file_ = Fd();
    return whole;
  }

 private:
  bool on_piece(std::uint16_t status, std::string_view piece) {
    if (failed_ || status < 200 || status > 299) return false;
    if (!file_.ok() && !open()) return fail();
    if (static_cast<std::int64_t>(piece.size()) > limit_ - written_) return fail();
    if (!write_all(file_.get(), piece)) return fail();
    written_ += static_cast<std::int64_t>(piece.size());
    return true;
  }

  bool open() {
    file_ = Fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return file_.ok();
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  fs::path tmp_;
  std::int64_t limit_;
  std::int64_t written_ = 0;
  bool failed_ = false;
  Fd file_;
};

void prune(const fs::path& cache, const Artefact& kept) {
  const std::string_view prefix = kept.app == "mac" ? "vesk-kestrin-mac-" : "vesk-kestrin-native-";
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = restore_image::files::lossy_path(entry.path().filename());
    if (name != kept.name && name.starts_with(prefix)) fs::remove(entry.path(), type_ec);
  }
}

// Working files of runs that ended without cleaning up (a crash): untouched for a day. A live run writes its own
// at least every 300 s (the transfer's silence bound), so it is never taken.
void sweep_stale_parts(const fs::path& cache) {
  constexpr auto kStale = std::chrono::hours(24);
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : it) {
    const std::string name = restore_image::files::lossy_path(entry.path().filename());
    if (!name.starts_with(".") || name.find(".part-") == std::string::npos) continue;
    std::error_code time_ec;
    const auto modified = entry.last_write_time(time_ec);
    if (!time_ec && now - modified > kStale) fs::remove(entry.path(), time_ec);
  }
}

bool verified(const fs::path& path, const std::string& sha256) {
  try {
    return sha256_file(path) == sha256;
  } catch (const std::system_error&) {
    return false;
  }
}

bool cached(const fs::path& path, const std::string& sha256) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && verified(path, sha256);
}

// Downloads, checks and moves one installer into place; false when it is dropped.
bool fetch(const fs::path& cache, const Artefact& artefact, const CacheLimits& limits) {
  // The feed is unsigned and comes from the download's own host: a size it states narrows the bound, never
  // widens it.
  if (artefact.bytes && (*artefact.bytes < 0 || *artefact.bytes > limits.unsized)) return false;
  const fs::path path = cache / artefact.name;
  // A working name of this run's own: a download of another process (or thread) into the same folder never
  // writes into it, truncates it or moves it away.
  const fs::path tmp = cache / ("." + artefact.name + ".part-" + vesk::kit::uuid_v4());
  Download download(tmp, artefact.bytes.value_or(limits.unsized));
  const bool ok = download.run(artefact.url) && (!artefact.bytes || len(tmp) == *artefact.bytes) &&
                  verified(tmp, artefact.sha256);
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  try {
    // The move into place and the prune under the folder's lock, across processes: a prune never takes the
    // installer another run has just put in place under the same name.
    const auto folder = vesk::kit::Folder::open(cache);
    const vesk::kit::Folder::Lock held = folder->lock();
    fs::rename(tmp, path, ec);
    if (!ec) {
      // Not counted on: a cached installer is checked by its SHA-256 at every use, and the copy onto a volume
      // by reading the volume back, so a name or bytes the disk did not keep are only fetched again.
      (void)folder->sync();
      prune(cache, artefact);
    }
  } catch (const vesk::kit::KitError&) {
    ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

std::vector<Artefact> prepare(const fs::path& cache, const std::string& base, const Lines& progress,
                              const CacheLimits& limits) {
  std::error_code ec;
  fs::create_directories(cache, ec);
  sweep_stale_parts(cache);
  std::vector<Artefact> wanted;
  const auto from = [&](const std::string& path, auto parse) {
    const std::optional<std::string> text = get_text(base + path);
    if (!text) return;
    if (std::optional<Artefact> artefact = parse(*text, base)) wanted.push_back(std::move(*artefact));
  };
  from("/vesk-kestrin-mac/appcast.xml", parse_appcast);
  from("/vesk-kestrin-native/index-v2.json", parse_index);
  std::vector<Artefact> ready;
  for (Artefact& artefact : wanted) {
    if (!cached(cache / artefact.name, artefact.sha256)) {
      if (progress) progress("Downloading " + artefact.name);
      if (!fetch(cache, artefact, limits)) continue;
    }
    ready.push_back(std::move(artefact));
  }
  return ready;
}

std::string sha256_file(const fs::path& path) {
  const vesk::kit::OpensslTurn openssl_turn;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) throw std::system_error(errno, std::generic_category(), path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::system_error(ENOMEM, std::generic_category(), "SHA-256");
  }
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (n == 0) break;
    if (vesk::kit::openssl_closed()) throw vesk::kit::OpensslClosed();  // the process is ending
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex(std::span<const std::uint8_t>(digest, size));
}

std::int64_t len(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(size);
}

}  // namespace kestrin::recover::installer_offer
