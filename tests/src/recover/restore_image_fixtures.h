// Restore image feeds for tests: a seeded image, its pointer, manifest, signatures (openssl
// Ed25519) and the owner's co-signature (a NIP-01 event signed by nostr-tools), written as feed
// files or as a held copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/recover/restore_image.h"
#include "tests/src/recover/recover_fixtures.h"

namespace recover_test {

// The owner's Nostr identity of the tests.
const std::string& owner_secret();
const std::string& owner_pubkey();

// `size` bytes of a seeded pattern, written to `path`; its lower-case SHA-256.
std::string write_image(const std::filesystem::path& path, std::int64_t size, std::uint32_t seed);

// Flips the bits of one byte of a file in place.
void flip_byte(const std::filesystem::path& path, std::int64_t offset);

// One published image: every feed file's exact bytes.
struct Feed {
  std::string version = "2026.12.1";
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string image_name = "restore-2026.12.1.img";
  std::string manifest_name = "manifest-2026.12.1.json";
  std::string cosign_name = "manifest-2026.12.1.json.nostr.json";
  std::string sha256;
  std::int64_t bytes = 0;
  std::string arch = "amd64";
  std::string pointer, pointer_sig, manifest, manifest_sig, cosign;

  // Signs everything for an image of that digest and size.
  static Feed make(const std::string& sha256, std::int64_t bytes, const std::string& version = "2026.12.1",
                   const std::string& published_at = "2026-12-01T10:00:00Z");
  // The pointer file with its "cosign" member left out, re-signed.
  Feed without_cosign() const;
  // The pointer alone changed and re-signed with the feed key: another date and version, with or without its
  // "cosign" member; the manifest and co-signature stay as they were.
  Feed re_signed(const std::string& new_published_at, const std::string& new_version, bool with_cosign) const;
  // The feed files (and the image, as `image_file`) in `folder`.
  void write_to(const std::filesystem::path& folder) const;
  // A held copy in `current`, the image copied from `image_file`.
  void hold_in(const std::filesystem::path& current, const std::filesystem::path& image_file) const;
  // The route script entries ("/feed/<name>": the file) for every small file, without braces.
  std::string small_routes(const std::filesystem::path& folder, const std::string& pointer_file = "current.json") const;
};

// The owner's co-signature event with these tags, signed by nostr-tools (tests/peers/nostr-peer.mjs).
std::string cosign_event(const std::string& tags_json, std::uint32_t kind = 27301);

}  // namespace recover_test
