/*
 * Decides whether a restore image, published or held on the device, may be used. Trust runs along
 * a chain: the signed pointer names the manifest and the image digest, the signed manifest must
 * repeat them and adds the size, and the co-signature event must carry the manifest's digest. The
 * published path fetches these pieces, the held path reads them from the cache's `current` folder,
 * and both use the same verify functions. Only verify_cached also hashes the image itself. The
 * in-process cache lock covers short file steps and is released during the hashing.
 */
#include "src/recover/restore_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/process/lasting.h"
#include "kit/nostr/events.h"
#include "kit/text/media_host.h"
#include "kit/text/unicode.h"
#include "kit/process/openssl_gate.h"
#include "src/api/instance.h"
#include "src/model/calendar.h"
#include "src/recover/checks.h"
#include "src/recover/fetch.h"
#include "src/recover/read_ahead.h"
#include "src/recover/refresh_lock.h"
#include "src/recover/restore_image_files.h"

namespace kestrin::recover {

namespace fs = std::filesystem;
namespace json = vesk::kit::json;

namespace restore_image {

namespace {

const std::string& kMediaHost = *vesk::kit::make_lasting<std::string>(vesk::kit::media_host);

// Both Amd64 kinds share one feed folder; pointer_file is what tells them apart there.
std::string_view feed_folder(ImageArch arch) {
  return arch == ImageArch::Arm64 ? "restore-image-arm64/" : "restore-image/";
}

std::string lower(std::string text) {
  for (char& c : text) {
    // ASCII letters only, independent of the locale, which is all that hex text needs.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of the first tag [name, value, ...] whose first two elements are strings.
std::optional<std::string> tag_value(const json::Value& tags, std::string_view name) {
  const json::Array* list = tags.if_array();
  if (!list) return std::nullopt;
  for (const json::Value& tag : *list) {
    const json::Array* items = tag.if_array();
    if (!items || items->size() < 2) continue;
    const std::string* first = (*items)[0].if_string();
    const std::string* second = (*items)[1].if_string();
    if (first && second && *first == name) return *second;
  }
  return std::nullopt;
}

std::string damaged_text() {
  return "The restore image on this device is damaged. Connect to Wi-Fi and open Recover again to fetch a fresh "
         "copy.";
}

}  // namespace

std::string base(ImageArch arch) { return instance::dr(current_instance(), feed_folder(arch)); }

std::string_view pointer_file(ImageArch arch) {
  return arch == ImageArch::Amd64Full ? "fallback.json" : "current.json";
}

std::string_view arch_word(ImageArch arch) { return arch == ImageArch::Arm64 ? "arm64" : "amd64"; }

// Each architecture has a folder of its own, also the two that share a feed, so their `current`
// and `partial` folders never mix.
fs::path cache_dir(const fs::path& storage_dir, ImageArch arch) {
  switch (arch) {
    case ImageArch::Arm64:
      return storage_dir / "restore-image-arm64";
    case ImageArch::Amd64Full:
      return storage_dir / "restore-image-full";
    case ImageArch::Amd64:
      break;
  }
  return storage_dir / "restore-image";
}

std::string builtin_arm64_base() { return "https://" + kMediaHost + "/restore-image-arm64/"; }

// These names are appended to a feed address, so they must stay one plain path part. Without
// slashes and with a letter or digit first, "../a", ".hidden" and "a/b" are refused while
// "image-1.img" passes.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 201) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Text that does not parse and JSON that is not an object look the same to the caller: none.
std::optional<json::Value> obj(ByteView bytes) {
  try {
    json::Value value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (value.is_object()) return value;
  } catch (const vesk::kit::KitError&) {
  }
  return std::nullopt;
}

std::optional<std::string> st(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return *member->if_string();
}

// A file that is missing or cannot be measured counts as 0 bytes, which cannot match a signed
// size, since that is at least 1.
std::int64_t len_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void sleep_ms(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Tries a small file up to kSmallAttempts times, waiting one, two, three times kSmallRetryMs and
// so on after each failure. The last failure's text goes into the final error.
Bytes fetch_small(const std::string& base, const std::string& name, const Wait& wait) {
  std::string last_failure;
  for (int attempt = 1; attempt <= kSmallAttempts; ++attempt) {
    GetResult got = get_bytes(base + name);
    if (auto* failure = std::get_if<std::string>(&got)) {
      last_failure = *failure;
    } else {
      Got& answer = std::get<Got>(got);
      // A 404 is a definite answer, so it ends the attempts at once.
      if (answer.status == 404) throw RecoverError::unreachable(kMediaHost + " has no " + name);
      if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
      last_failure = kMediaHost + " answered " + std::to_string(answer.status) + " for " + name;
    }
    wait(attempt * kSmallRetryMs);
  }
  throw RecoverError::unreachable("Could not reach " + kMediaHost + " (" + last_failure +
                                  "). Check the internet connection; it will try again by itself.");
}

RestorePointer verify_pointer(ByteView pointer, ByteView signature, std::string_view verify_key) {
  // The signature covers the raw bytes and is checked before they are parsed, so unsigned content
  // never reaches the JSON reader.
  if (!ed25519_ok(pointer, signature, verify_key)) {
    throw RecoverError::untrusted("The restore image list is not signed by VESK. Do not use it; keep the copy you have.");
  }
  const auto doc = obj(pointer);
  if (!doc) throw RecoverError::untrusted("The restore image list is unreadable. Keep the copy you have.");
  auto image = st(*doc, "image");
  auto manifest = st(*doc, "manifest");
  auto sha = st(*doc, "image_sha256");
  auto version = st(*doc, "version");
  if (!image || !manifest || !sha || !version) {
    throw RecoverError::untrusted("The restore image list is incomplete. Keep the copy you have.");
  }
  // Upper-case digests are accepted by lowering them first; the later comparisons with a computed
  // digest rely on the lower-case form.
  std::string sha_lower = lower(*sha);
  auto cosign = st(*doc, "cosign");
  if (!safe_name(*image) || !safe_name(*manifest) || !is_lower_hex64(sha_lower) || (cosign && !safe_name(*cosign))) {
    throw RecoverError::untrusted("The restore image list names an unsafe file. Keep the copy you have.");
  }
  // The size stays 0 until verify_manifest fills it in from the manifest. A missing co-signature
  // name is allowed here; verified_published_arch reports it as awaiting the co-signature.
  return RestorePointer{*version, *image, *manifest, sha_lower, st(*doc, "published_at").value_or(""), 0, cosign};
}

RestorePointer verify_manifest(const RestorePointer& pointer, ByteView manifest, ByteView signature,
                               std::string_view verify_key, ImageArch arch) {
  if (!ed25519_ok(manifest, signature, verify_key)) {
    throw RecoverError::untrusted("The restore image description is not signed by VESK. Keep the copy you have.");
  }
  const auto doc = obj(manifest);
  if (!doc) throw RecoverError::untrusted("The restore image description is unreadable. Keep the copy you have.");
  const json::Value* complete = doc->find("complete");
  if (!complete || !complete->if_bool() || !*complete->if_bool()) {
    throw RecoverError::untrusted("The published restore image is not finished. Keep the copy you have.");
  }
  const json::Value* arch_member = doc->find("arch");
  // A manifest without "arch" counts as amd64, while one whose "arch" is not a string becomes
  // empty text and matches no machine. Amd64Full also expects "amd64".
  const std::string arch_text = !arch_member ? "amd64" : (arch_member->is_string() ? *arch_member->if_string() : "");
  if (arch_text != arch_word(arch)) {
    throw RecoverError::untrusted(
        "The restore image is for a different kind of machine than this feed. Keep the copy you have.");
  }
  const auto image_file = st(*doc, "image_file");
  const auto sha = st(*doc, "image_sha256");
  const auto version = st(*doc, "version");
  // A missing image_file or version compares unequal to the pointer's text, so absence is refused
  // like a mismatch. This ties the manifest to this very pointer and stops a signed manifest of
  // another image from being paired with it.
  if (image_file != pointer.image || !sha || lower(*sha) != pointer.sha256 || version != pointer.version) {
    throw RecoverError::untrusted("The restore image description does not match the list. Keep the copy you have.");
  }
  const json::Value* size_member = doc->find("image_bytes");
  // A missing, non-integer or unrepresentable size becomes 0, which the range check below refuses.
  const std::int64_t size = size_member && size_member->is_integer() ? size_member->as_i64().value_or(0) : 0;
  if (size < 1 || size > kMaxImageBytes) {
    throw RecoverError::untrusted("The restore image has an impossible size. Keep the copy you have.");
  }
  RestorePointer signed_pointer = pointer;
  signed_pointer.bytes = size;
  return signed_pointer;
}

// Checks that the event is complete, comes from the given key, verifies, and was made for this
// purpose and this manifest. The manifest must already have passed verify_manifest, since only its
// digest is looked at here.
void verify_cosign(ByteView event, ByteView manifest, const std::optional<std::string>& pubkey) {
  if (!pubkey || vesk::kit::unicode::trim(*pubkey).empty()) {
    throw RecoverError::untrusted("Sign in to Kestrin once so it can check Orik's co-signature on the restore image.");
  }
  const auto doc = obj(event);
  if (!doc) {
    throw RecoverError::untrusted("Orik's co-signature on the restore image is unreadable. Keep the copy you have.");
  }
  const json::Value* tags = doc->find("tags");
  const json::Value* kind = doc->find("kind");
  const json::Value* created_at = doc->find("created_at");
  const auto event_pubkey = st(*doc, "pubkey");
  const auto id = st(*doc, "id");
  const auto sig = st(*doc, "sig");
  const auto content = st(*doc, "content");
  // A number that is not an integer becomes none and is refused below as incomplete.
  const auto kind_value = kind && kind->is_integer() ? kind->as_i64() : std::nullopt;
  const auto created_value = created_at && created_at->is_integer() ? created_at->as_i64() : std::nullopt;
  if (!tags || !tags->is_array() || !kind_value || !created_value || !event_pubkey || !id || !sig || !content ||
      *kind_value != 27301) {
    throw RecoverError::untrusted("Orik's co-signature is incomplete. Keep the copy you have.");
  }
  if (lower(*event_pubkey) != lower(*pubkey)) {
    throw RecoverError::untrusted(
        "The restore image is co-signed by someone other than you. Do not use it; keep the copy you have.");
  }
  // Verified with the caller's key and the fixed kind, not with values taken from the event.
  if (!vesk::kit::crypto::events::verify(lower(*pubkey), *created_value, 27301, *tags, *content, *id, *sig)) {
    throw RecoverError::untrusted(
        "Orik's co-signature on the restore image does not verify. Do not use it; keep the copy you have.");
  }
  // A valid event by the same key may have been signed for another use, so the purpose must match
  // exactly.
  if (tag_value(*tags, "purpose") != std::optional<std::string>("vesk-restore-image-cosign/1")) {
    throw RecoverError::untrusted("Orik's co-signature is for something else. Keep the copy you have.");
  }
  const auto x = tag_value(*tags, "x");
  // The event covers the image indirectly: its x tag is the manifest's digest, and the manifest
  // holds the image's digest.
  if (!x || lower(*x) != sha256_hex(manifest)) {
    throw RecoverError::untrusted("Orik's co-signature is for a different restore image. Keep the copy you have.");
  }
}

// Hashes from the descriptor's current position to its end, and throws once more than `limit`
// bytes have come. The descriptor stays the caller's; on every way out the reader's destructor
// joins its thread before this returns.
std::string sha256_stream(int fd, std::int64_t limit, const std::function<void(std::int64_t)>& on_total) {
  const vesk::kit::OpensslTurn openssl_turn;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw RecoverError::failure("SHA-256 is not available");
  }
  // Reading stays one block ahead of hashing: alone, the hash would wait for every read. One byte past the
  // limit is enough to tell an image that is too large.
  const std::uint64_t cap = limit < 0 ? 1 : static_cast<std::uint64_t>(limit) + 1;
  ReadAhead reader(fd, cap);
  std::int64_t total = 0;
  for (;;) {
    ReadAhead::Block block;
    try {
      block = reader.next();
    } catch (const std::system_error& e) {
      throw RecoverError::failure(std::strerror(e.code().value()));
    }
    // An empty block is the end mark, not data.
    if (block.size == 0) break;
    if (vesk::kit::openssl_closed()) throw vesk::kit::OpensslClosed();  // the process is ending
    // Blocks are hashed in pieces of at most kHashBuffer bytes, so progress is told more finely
    // than once per block where that is smaller.
    for (auto piece = block.bytes(); !piece.empty(); piece = piece.subspan(std::min(piece.size(), kHashBuffer))) {
      const std::size_t n = std::min(piece.size(), kHashBuffer);
      total += static_cast<std::int64_t>(n);
      // Thrown before the piece is hashed or reported, so on_total never hears a total above the
      // limit.
      if (total > limit) throw RecoverError::untrusted("The restore image is larger than its signed size.");
      EVP_DigestUpdate(ctx.get(), piece.data(), n);
      if (on_total) on_total(total);
    }
    // Each block must go back: the reader owns only kBlocks of them, and without this a file
    // longer than four blocks would leave both threads waiting for each other.
    reader.recycle(std::move(block));
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex(ByteView(digest, size));
}

// How many times verify_cached hashes a copy that keeps being replaced before it gives up.
constexpr int kVerifyRounds = 4;

std::mutex& cache_lock() {
  static std::mutex& lock = *new std::mutex;  // never freed: a refresh may take it as the process exits
  return lock;
}

// Puts `previous` back as `current` when a swap stopped halfway. It acts only when `current` is
// missing, and the callers here hold cache_lock() around it.
void heal(const fs::path& cache) {
  std::error_code ec;
  if (!fs::is_directory(cache / "current", ec) && fs::is_directory(cache / "previous", ec)) {
    // A refresh of another process (or thread) may be between the two renames of its swap: only a swap that no
    // refresh holds any more was interrupted.
    const auto no_refresh = RefreshLock::try_take_existing(cache);
    if (!no_refresh) return;
    // Not flushed: a rename the disk loses leaves `previous` alone again, and the next read heals it again.
    fs::rename(cache / "previous", cache / "current", ec);
  }
}

// One file of the held copy; none when it is missing. One that is there but cannot be read is no sign of
// damage: the copy stays, and the failure is told as it is.
std::optional<Bytes> read_held_file(const fs::path& path) {
  try {
    return files::read_whole(path);
  } catch (const std::system_error& e) {
    throw RecoverError::failure("The restore image on this device could not be read (" +
                                std::string(std::strerror(e.code().value())) + "). Try again.");
  }
}

// Repeats the whole chain of checks on the files of a held copy. None means a file is missing or
// the image is not whole, while a check that fails throws. The image's bytes are not hashed here.
std::optional<RestorePointer> read_held(const fs::path& current, const std::optional<std::string>& pubkey,
                                        std::string_view verify_key, ImageArch arch) {
  const auto manifest = read_held_file(current / "manifest.json");
  const auto pointer = read_held_file(current / "pointer.json");
  const auto pointer_sig = read_held_file(current / "pointer.json.sig");
  if (!manifest || !pointer || !pointer_sig) return std::nullopt;
  const RestorePointer checked = verify_pointer(*pointer, *pointer_sig, verify_key);
  const auto manifest_sig = read_held_file(current / "manifest.json.sig");
  if (!manifest_sig) return std::nullopt;
  RestorePointer signed_pointer = verify_manifest(checked, *manifest, *manifest_sig, verify_key, arch);
  std::error_code ec;
  // Tested before reading, so that a missing co-signature gets its own message instead of the
  // plain none of other missing files.
  if (!fs::is_regular_file(current / "manifest.json.nostr.json", ec)) {
    throw RecoverError::untrusted(
        "The restore image on this device has no co-signature from Orik. Connect to Wi-Fi and tap Fetch now.");
  }
  const auto cosign = read_held_file(current / "manifest.json.nostr.json");
  if (!cosign) return std::nullopt;
  verify_cosign(*cosign, *manifest, pubkey);
  // A held copy is whole only with its image at the signed size: anything else is fetched again.
  const auto image = fs::symlink_status(current / "restore.img", ec);
  if (ec || !fs::is_regular_file(image) || len_of(current / "restore.img") != signed_pointer.bytes) return std::nullopt;
  return signed_pointer;
}

// The quick look at the held copy: signatures, co-signature and size, without hashing the image. A
// failed check becomes none here, where verify_cached would tell the reason.
std::optional<RestorePointer> held(const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                   std::string_view verify_key, ImageArch arch) {
  try {
    const fs::path cache = cache_dir(storage_dir, arch);
    std::lock_guard hold(cache_lock());
    heal(cache);
    return read_held(cache / "current", pubkey, verify_key, arch);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The held image opened for hashing, with the pointer it was read with.
struct OpenedImage {
  RestorePointer pointer;
  files::Fd fd;
  struct stat identity{};
};

// Reads the pointer and opens the image under one hold of the cache lock, then lets the lock go,
// so the slow hashing does not block others. None means there is no held copy; a copy that has its
// pointer but is otherwise incomplete is reported as damaged.
std::optional<OpenedImage> open_held_image(const fs::path& cache, const std::optional<std::string>& pubkey,
                                           std::string_view verify_key, ImageArch arch) {
  std::lock_guard hold(cache_lock());
  heal(cache);
  std::error_code ec;
  const fs::path current = cache / "current";
  if (!fs::is_regular_file(current / "pointer.json", ec)) return std::nullopt;
  const auto pointer = read_held(current, pubkey, verify_key, arch);
  if (!pointer) throw RecoverError::untrusted(damaged_text());
  // A symbolic link is refused at the open as well, since the path could have changed after
  // read_held looked at it.
  files::Fd fd(::open((current / "restore.img").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  OpenedImage opened{*pointer, std::move(fd), {}};
  // These checks ask the open descriptor, not the path, so they concern the very file that will be
  // hashed. Its device and inode are kept to recognise it later.
  if (!opened.fd.ok() || ::fstat(opened.fd.get(), &opened.identity) != 0 || !S_ISREG(opened.identity.st_mode) ||
      opened.identity.st_size != pointer->bytes) {
    throw RecoverError::untrusted(damaged_text());
  }
  return opened;
}

// Removes `path` only while it still is the file that was hashed.
void remove_if_same(const fs::path& path, const struct stat& identity) {
  std::lock_guard hold(cache_lock());
  struct stat now{};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino) {
    // Not flushed: a damaged image the disk brings back is found damaged again by the next check.
    ::unlink(path.c_str());
  }
}

// Whether `path` still is the file that was hashed.
bool still_held(const fs::path& path, const struct stat& identity) {
  std::lock_guard hold(cache_lock());
  struct stat now{};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino;
}

}  // namespace

// Hashes the held image in full and returns it only when the digest matches and the path still
// leads to the hashed file. None means nothing is held; a copy that fails is removed and reported.
std::optional<CachedImage> verify_cached(const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                         std::string_view verify_key, ImageArch arch, RestoreBytes* on_bytes) {
  const fs::path cache = cache_dir(storage_dir, arch);
  const fs::path image = cache / "current" / "restore.img";
  // A refresh may put a new copy in place while the held one is hashed: what is handed out is the copy whose
  // bytes were hashed, so a copy replaced meanwhile is checked again from its own pointer.
  for (int round = 0; round < kVerifyRounds; ++round) {
    auto opened = open_held_image(cache, pubkey, verify_key, arch);
    if (!opened) return std::nullopt;
    const std::string digest = sha256_stream(opened->fd.get(), opened->pointer.bytes, [&](std::int64_t done) {
      if (on_bytes) on_bytes->bytes(done);
    });
    // Asked after the hashing, because the file may be replaced at any time while it runs.
    const bool same = still_held(image, opened->identity);
    if (digest != opened->pointer.sha256) {
      // A mismatch on a file that is no longer in place says nothing about the present copy, so
      // the next round starts again from the new pointer.
      if (!same) continue;
      remove_if_same(image, opened->identity);
      throw RecoverError::untrusted(
          "The restore image on this device does not match its signature. Connect to Wi-Fi and open Recover again "
          "to fetch a fresh copy.");
    }
    // A digest that matches is still not enough when the path now leads to another file; the loop
    // then goes round again.
    if (same) return CachedImage{opened->pointer, files::lossy_path(image)};
  }
  throw RecoverError::failure("The restore image on this device kept changing while it was checked. Try again.");
}

// Fetches and checks in the order of trust, so each file name used comes from a pointer whose
// signature has already been verified. It returns the pointer with its signed size and downloads
// no image.
RestorePointer verified_published_arch(const std::optional<std::string>& pubkey, const std::string& base,
                                       std::string_view verify_key, ImageArch arch, const Wait& wait) {
  const std::string name(pointer_file(arch));
  const Bytes pointer_bytes = fetch_small(base, name, wait);
  const Bytes pointer_sig = fetch_small(base, name + ".sig", wait);
  const RestorePointer pointer = verify_pointer(pointer_bytes, pointer_sig, verify_key);
  // Stops before the manifest is fetched: without a co-signature the image could not be accepted
  // anyway.
  if (!pointer.cosign) throw RecoverError{RecoverError::AwaitingCosign{}};
  const Bytes manifest = fetch_small(base, pointer.manifest, wait);
  const Bytes manifest_sig = fetch_small(base, pointer.manifest + ".sig", wait);
  RestorePointer signed_pointer = verify_manifest(pointer, manifest, manifest_sig, verify_key, arch);
  const Bytes cosign = fetch_small(base, *pointer.cosign, wait);
  verify_cosign(cosign, manifest, pubkey);
  return signed_pointer;
}

std::string short_hash(std::string_view text) {
  // Counted in Unicode scalar values: the cut never splits a character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of each character is
    // noted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // Fewer than 16 characters come back whole; a 64-digit hash becomes its first 8 digits, an
  // ellipsis and its last 8.
  if (starts.size() < 16) return std::string(text);
  const std::size_t head_end = starts[8];
  const std::size_t tail_start = starts[starts.size() - 8];
  return std::string(text.substr(0, head_end)) + "\u2026" + std::string(text.substr(tail_start));
}

// A time that does not parse is shown as it was published, and an empty one as "unknown".
std::string label(const RestorePointer& pointer) {
  if (const auto ms = parse_iso_ms(pointer.published_at)) return utc_label(*ms);
  return pointer.published_at.empty() ? "unknown" : pointer.published_at;
}

ImageArch arch_of(std::string_view feed_base) {
  if (feed_base == builtin_arm64_base() || feed_base == base(ImageArch::Arm64)) return ImageArch::Arm64;
  // Every other base counts as Amd64. Amd64Full is never returned, because its feed folder is the
  // same as that of Amd64.
  return ImageArch::Amd64;
}

bool has_partial(const fs::path& storage_dir, ImageArch arch) {
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir(storage_dir, arch) / "partial", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // An empty file does not count as a partial download, and one whose size cannot be read is
    // passed over.
    if (!size_ec && size != 0) return true;
  }
  return false;
}

}  // namespace restore_image

std::optional<RestorePointer> restore_image_held(std::string storage_dir, std::optional<std::string> pubkey,
                                                 ImageArch arch) {
  return restore_image::held(storage_dir, pubkey, instance_dr_key(), arch);
}

std::optional<CachedImage> restore_image_verify_cached(std::string storage_dir, std::optional<std::string> pubkey,
                                                       ImageArch arch,
                                                       std::optional<std::shared_ptr<RestoreBytes>> on_bytes) {
  // An absent option and a null pointer both mean hashing without progress reports.
  RestoreBytes* sink = on_bytes && *on_bytes ? on_bytes->get() : nullptr;
  return restore_image::verify_cached(storage_dir, pubkey, instance_dr_key(), arch, sink);
}

RestorePointer restore_image_verified_published(std::optional<std::string> pubkey, ImageArch arch) {
  return restore_image::verified_published_arch(pubkey, restore_image::base(arch), instance_dr_key(), arch);
}

bool restore_image_has_partial(std::string storage_dir, ImageArch arch) {
  return restore_image::has_partial(storage_dir, arch);
}

ImageArch restore_image_arch_of(std::string base) { return restore_image::arch_of(base); }

std::string restore_image_short_hash(std::string sha) { return restore_image::short_hash(sha); }

std::string restore_image_label(RestorePointer p) { return restore_image::label(p); }

}  // namespace kestrin::recover
