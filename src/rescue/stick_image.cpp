// The image side of the restore stick: finding the VESKCFG partition in the image's GPT, placing the record, and
// the image stream with the record laid over it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kit/crypto/hex.h"
#include "kit/crypto/wipe.h"
#include "kit/process/openssl_gate.h"
#include "src/error.h"
#include "src/rescue/stick_key.h"

namespace kestrin {
namespace stick_key {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kSectorLimit = std::uint64_t{1} << 55;  // every sector number must lie below it
constexpr std::uint32_t kMinEntrySize = 128;
constexpr std::uint32_t kMaxEntries = 256;
constexpr std::uint64_t kArrayPiece = 1 << 20;
constexpr std::array<char16_t, 7> kCfgName = {u'V', u'E', u'S', u'K', u'C', u'F', u'G'};

[[noreturn]] void io_error(std::string_view what) {
  throw KestrinError{KestrinError::Io{std::string(what) + ": " + std::strerror(errno)}};
}

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Exactly out.size() bytes at `offset`, or false.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The 36 UTF-16LE code units decode, with trailing U+0000 dropped, to exactly "VESKCFG" only when the first seven
// are those letters and all the rest are zero: any other unit, a lone surrogate included, leaves a character
// that is not U+0000 behind the name.
bool named_cfg(std::span<const std::uint8_t> name) {
  for (std::size_t unit = 0; unit < 36; ++unit) {
    const auto code = static_cast<char16_t>(name[2 * unit] | (name[2 * unit + 1] << 8));
    const char16_t want = unit < kCfgName.size() ? kCfgName[unit] : u'\0';
    if (code != want) return false;
  }
  return true;
}

// The partition of one entry when it is usable: both sectors below 2^55, 1 <= first <= last, and its end within
// the file. Below 2^55 no product or sum here can wrap.
std::optional<Extent> usable(std::span<const std::uint8_t> entry, std::uint64_t file_size) {
  const std::uint64_t first = le(entry.subspan(32, 8));
  const std::uint64_t last = le(entry.subspan(40, 8));
  if (first >= kSectorLimit || last >= kSectorLimit) return std::nullopt;
  if (first < 1 || first > last || (last + 1) * kSector > file_size) return std::nullopt;
  return Extent{first * kSector, (last - first + 1) * kSector};
}

}  // namespace

std::optional<Extent> locate_cfg(const std::string& path) {
  const File file(path);
  if (file.fd() < 0) return std::nullopt;
  const std::optional<std::uint64_t> file_size = size_of(file.fd());
  if (!file_size) return std::nullopt;
  std::array<std::uint8_t, 512> header{};
  if (!read_at(file.fd(), kSector, header)) return std::nullopt;
  if (std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
  const std::uint64_t array_sector = le(std::span(header).subspan(72, 8));
  const auto count = static_cast<std::uint32_t>(le(std::span(header).subspan(80, 4)));
  const auto entry_size = static_cast<std::uint32_t>(le(std::span(header).subspan(84, 4)));
  if (entry_size < kMinEntrySize || count == 0 || count > kMaxEntries || array_sector >= kSectorLimit) {
    return std::nullopt;
  }
  // Below 2^55 sectors and 256 entries of below 2^32 bytes, neither the start nor the end can wrap.
  const std::uint64_t array_start = array_sector * kSector;
  const std::uint64_t array_bytes = std::uint64_t{entry_size} * count;
  if (array_start > *file_size || array_bytes > *file_size - array_start) return std::nullopt;

  // Whole entries in pieces of at most 1 MiB; an entry larger than that is read for its first 128 bytes only.
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, kArrayPiece / entry_size);
  std::vector<std::uint8_t> piece;
  for (std::uint32_t index = 0; index < count;) {
    const auto entries = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_piece, count - index));
    const std::uint64_t stride = entry_size;
    const std::uint64_t piece_bytes = entries == 1 ? kMinEntrySize : stride * entries;
    piece.resize(piece_bytes);
    if (!read_at(file.fd(), array_start + stride * index, piece)) return std::nullopt;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const auto entry = std::span<const std::uint8_t>(piece).subspan(stride * i, kMinEntrySize);
      if (named_cfg(entry.subspan(56, 72))) return usable(entry, *file_size);
    }
    index += entries;
  }
  return std::nullopt;
}

std::optional<StickPatch> patch_for(const std::string& path, std::span<const std::uint8_t> record) {
  const std::optional<Extent> cfg = locate_cfg(path);
  if (!cfg || cfg->length < record.size()) return std::nullopt;
  const File file(path);
  if (file.fd() < 0) return std::nullopt;
  std::vector<std::uint8_t> present(record.size());
  if (!read_at(file.fd(), cfg->offset, present)) return std::nullopt;
  if (std::any_of(present.begin(), present.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  return StickPatch{static_cast<std::int64_t>(cfg->offset), std::vector<std::uint8_t>(record.begin(), record.end())};
}

Patched::Patched(int fd, std::optional<StickPatch> patch) : fd_(fd), buffer_(kFileBuffer) {
  if (patch) {
    patch_offset_ = static_cast<std::uint64_t>(std::max<std::int64_t>(patch->offset, 0));
    patch_ = std::move(patch->bytes);
  }
}

Patched::Patched(Patched&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      patch_offset_(other.patch_offset_),
      patch_(std::move(other.patch_)),
      buffer_(std::move(other.buffer_)),
      buffered_from_(other.buffered_from_),
      buffered_to_(other.buffered_to_),
      position_(other.position_) {}

Patched::~Patched() {
  OPENSSL_cleanse(patch_.data(), patch_.size());
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Patched::read_file(std::span<std::uint8_t> out) {
  // A large read with nothing buffered goes straight into the caller's memory.
  if (buffered_from_ == buffered_to_ && out.size() >= buffer_.size()) {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) io_error("cannot read the image");
    }
  }
  if (buffered_from_ == buffered_to_) {
    ssize_t n = -1;
    while ((n = ::read(fd_, buffer_.data(), buffer_.size())) < 0) {
      if (errno != EINTR) io_error("cannot read the image");
    }
    buffered_from_ = 0;
    buffered_to_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(out.size(), buffered_to_ - buffered_from_);
  std::memcpy(out.data(), buffer_.data() + buffered_from_, n);
  buffered_from_ += n;
  return n;
}

// Positions are compared as unsigned 64-bit numbers: an offset near the i64 maximum plus a record of a few KiB
// cannot wrap, and such a patch lies past any file and is never emitted.
void Patched::lay_patch(std::span<std::uint8_t> chunk) const {
  if (patch_.empty()) return;
  const std::uint64_t begin = std::max(position_, patch_offset_);
  const std::uint64_t end = std::min(position_ + chunk.size(), patch_offset_ + patch_.size());
  if (begin >= end) return;
  std::memcpy(chunk.data() + (begin - position_), patch_.data() + (begin - patch_offset_), end - begin);
}

std::size_t Patched::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  const std::size_t n = read_file(out);
  lay_patch(out.first(n));
  position_ += n;
  return n;
}

Patched open(const std::string& path, std::optional<StickPatch> patch) {
  File file(path);
  if (file.fd() < 0) io_error("cannot open " + path);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) io_error("cannot open " + path);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    io_error("cannot open " + path);
  }
  return Patched(file.release(), std::move(patch));
}

std::string composed_sha256(const std::string& path, const std::optional<StickPatch>& patch) {
  const vesk::kit::OpensslTurn openssl_turn;
  Patched reader = open(path, patch);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw KestrinError{KestrinError::Other{"SHA-256 is unavailable"}};
  }
  std::vector<std::uint8_t> chunk(kFileBuffer);
  const vesk::kit::crypto::WipeAtExit wipe_chunk(chunk);  // the chunk the record was laid over
  for (std::size_t n = 0; (n = reader.read(chunk)) > 0;) {
    if (vesk::kit::openssl_closed()) throw vesk::kit::OpensslClosed();  // the process is ending
    EVP_DigestUpdate(ctx.get(), chunk.data(), n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return vesk::kit::crypto::to_hex(digest);
}

}  // namespace stick_key

vesk::kit::ffi::Ref<PatchedImage> PatchedImage::open(std::string image_path, std::optional<StickPatch> patch) {
  return vesk::kit::ffi::make_ref<PatchedImage>(stick_key::open(image_path, std::move(patch)));
}

std::vector<std::uint8_t> PatchedImage::read(std::uint32_t max) {
  const std::uint32_t want = std::clamp<std::uint32_t>(max, 1, stick_key::kMaxRead);
  std::vector<std::uint8_t> out(want);
  const std::lock_guard guard(lock_);
  out.resize(reader_.read(out));
  return out;
}

}  // namespace kestrin
