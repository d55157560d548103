// The restore stick's key: a 32-byte Ed25519 seed that goes onto the stick only, the owner's kind-27303
// certificate binding its public key to the image's SHA-256, and the binary record that carries both. The record
// is laid over the image stream at the start of the empty GPT partition named "VESKCFG" while the stick is
// written; the image file itself is never changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "src/rescue/stick_key.api.h"

namespace kestrin {

std::vector<std::uint8_t> stick_new_seed();
std::string stick_public_hex(std::vector<std::uint8_t> seed);
std::string stick_unsigned_cert(std::string pubkey, std::string stick_pub_hex, std::string image_sha256,
                                std::int64_t created_at);
std::string stick_check_signed_cert(std::string signed_json, std::string unsigned_json);
std::vector<std::uint8_t> stick_record(std::vector<std::uint8_t> seed, std::string cert_json);
bool stick_has_cfg(std::string image_path);
// The record and the patch carry the stick's seed: taken by reference, so that no copy of them is left behind.
std::optional<StickPatch> stick_patch_for(std::string image_path, const std::vector<std::uint8_t>& record);
std::string stick_composed_sha256(std::string image_path, const std::optional<StickPatch>& patch);
bool stick_verifies_host(std::optional<std::string> stick_json, std::string eph_hex,
                         std::optional<std::string> identity_pubkey);

namespace stick_key {

inline constexpr std::uint32_t kCertKind = 27303;
inline constexpr std::string_view kPurpose = "vesk-rescue-stick/1";
inline constexpr std::size_t kMaxJson = 4096;
inline constexpr std::size_t kFileBuffer = 1 << 20;
inline constexpr std::uint32_t kMaxRead = 8u << 20;

// The usable VESKCFG partition: its byte offset and length within the file.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

std::optional<Extent> locate_cfg(const std::string& path);
std::optional<StickPatch> patch_for(const std::string& path, std::span<const std::uint8_t> record);
std::vector<std::uint8_t> record(std::span<const std::uint8_t> seed, const vesk::kit::json::Value& cert);
std::string unsigned_cert(std::string_view pubkey, std::string_view stick_pub, std::string_view image_sha256,
                          std::int64_t created_at);
vesk::kit::json::Value cert_tags(std::string_view stick_pub, std::string_view image_sha256);
bool verifies_host(const vesk::kit::json::Value& stick, std::string_view eph, std::string_view identity);
std::string composed_sha256(const std::string& path, const std::optional<StickPatch>& patch);

// An image file read forward through a 1 MiB buffer, with the patch's bytes in place of the file's wherever the
// two overlap. The stream is exactly as long as the file. Not locked: one reader, one thread.
class Patched {
 public:
  Patched(int fd, std::optional<StickPatch> patch);
  Patched(Patched&& other) noexcept;
  Patched(const Patched&) = delete;
  Patched& operator=(const Patched&) = delete;
  Patched& operator=(Patched&&) = delete;
  ~Patched();

  // Up to out.size() bytes of the stream; 0 at the end. KestrinError::Io when the file cannot be read.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  std::size_t read_file(std::span<std::uint8_t> out);
  void lay_patch(std::span<std::uint8_t> chunk) const;

  int fd_;
  std::uint64_t patch_offset_ = 0;
  std::vector<std::uint8_t> patch_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_from_ = 0;
  std::size_t buffered_to_ = 0;
  std::uint64_t position_ = 0;
};

// KestrinError::Io with the system's words when the file cannot be opened.
Patched open(const std::string& path, std::optional<StickPatch> patch);

}  // namespace stick_key

class PatchedImage final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<PatchedImage> open(std::string image_path, std::optional<StickPatch> patch);
  explicit PatchedImage(stick_key::Patched reader) : reader_(std::move(reader)) {}

  std::vector<std::uint8_t> read(std::uint32_t max);

 private:
  std::mutex lock_;
  stick_key::Patched reader_;
};

}  // namespace kestrin
