/*
 * Builds the images, signatures and folders that the restore image tests feed to the code under
 * test. A test writes a patterned image, passes its hash and size to `Feed::make`, and then lays
 * the result out as a published feed, as a held copy or as routes for the HTTP peer. Signatures
 * cover the exact text stored in the feed, so changed text must be signed again, and the
 * co-signature depends on the finished manifest. Signed Nostr events are shared through one locked
 * cache for the whole process.
 */
#include "tests/src/recover/restore_image_fixtures.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "kit/json/value.h"
#include "kit/nostr/nostr.h"
#include "src/recover/checks.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace recover_test {

namespace fs = std::filesystem;
namespace json = vesk::kit::json;

const std::string& owner_secret() {
  // A fixed key, so the owner's public key is the same in each run.
  static const std::string secret = "7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9";
  return secret;
}

const std::string& owner_pubkey() {
  // Derived from the secret and not written out, so the two can't drift apart.
  static const std::string pubkey = vesk::kit::nostr::public_key_hex(owner_secret());
  return pubkey;
}

namespace {

// A seeded pattern eight bytes at a time (splitmix64): the images are megabytes, and the tests' own code runs
// unoptimised under the sanitizers.
void fill_pattern(std::vector<std::uint8_t>& block, std::uint64_t& state) {
  // Fills whole groups of eight bytes only; a block whose length is not a multiple of eight would
  // keep its old last bytes. `state` is the caller's, so the pattern continues from one block to
  // the next and does not repeat.
  for (std::size_t at = 0; at + 8 <= block.size(); at += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(block.data() + at, &z, 8);
  }
}

}  // namespace

// Hashes the bytes as it writes them and returns the SHA-256 in hex, so the file need not be read
// back. The same seed and size give the same image, and with one seed a shorter image is the
// beginning of a longer one.
std::string write_image(const fs::path& path, std::int64_t size, std::uint32_t seed) {
  std::uint64_t state = seed;
  std::vector<std::uint8_t> block(1 << 20);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // An image of 1,500,000 bytes takes two rounds, of 1,048,576 and 451,424 bytes. A size of 0
  // skips the loop and gives an empty file with the hash of no bytes.
  for (std::int64_t left = size; left > 0;) {
    fill_pattern(block, state);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx.get(), block.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  out.close();
  // Tested after the close because that is when buffered bytes reach the disk, so a full disk may
  // show up only there.
  if (!out) throw std::runtime_error("could not write the test image");
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return kestrin::recover::hex(std::span<const std::uint8_t>(digest, length));
}

void flip_byte(const fs::path& path, std::int64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  const int byte = f.get();
  // Reading moved the position on by one, so without this seek the next byte would be overwritten.
  // A file stream also needs a seek between a read and a write.
  f.seekp(offset);
  // Inverting all eight bits changes the byte whatever it was, and the file keeps its length.
  f.put(static_cast<char>(byte ^ 0xff));
  // Also catches an offset past the end: the read fails there and the stream stays failed.
  if (!f) throw std::runtime_error("could not flip a byte");
}

std::string cosign_event(const std::string& tags_json, std::uint32_t kind) {
  // nostr-tools signs, so the reader is checked against another implementation; each distinct
  // event is asked for once per process.
  static std::mutex lock;
  static std::map<std::pair<std::string, std::uint32_t>, std::string> signed_events;
  // Held while the peer runs, so two threads asking for the same event can't both start it;
  // callers wanting other events wait as well.
  const std::lock_guard hold(lock);
  // The key is the text of the tags, so the same tags with different spacing count as another
  // event.
  const auto key = std::make_pair(tags_json, kind);
  if (const auto known = signed_events.find(key); known != signed_events.end()) return known->second;
  json::Value event = json::Value::object();
  event.set("kind", static_cast<long long>(kind));
  // A constant time keeps the event's content the same from run to run.
  event.set("created_at", 1765700000LL);
  event.set("tags", json::parse(tags_json));
  event.set("content", "");
  json::Value request = json::Value::object();
  request.set("op", "sign");
  request.set("secret", owner_secret());
  request.set("event", event);
  // The peer takes a list of requests and answers with a list, so the single answer is its first
  // element.
  json::Value batch = json::Value::array();
  batch.push(request);
  const json::Value answers =
      json::parse(kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr-peer.mjs")}, json::dump(batch)));
  const json::Value* signed_event = (*answers.if_array()).at(0).find("event");
  if (!signed_event) throw std::runtime_error("nostr-tools did not sign: " + json::dump(answers));
  // Stored only after the peer has answered properly, so a failed attempt is tried again at the
  // next call.
  return signed_events[key] = json::dump(*signed_event);
}

namespace {

std::string cosign_for(const std::string& manifest) {
  const std::string x = kestrin::recover::sha256_hex(bytes_of(manifest));
  return cosign_event(R"([["purpose","vesk-restore-image-cosign/1"],["x",")" + x + R"("]])");
}

// Reads the names, hash, version and date from `f`, so they must be set before the call. Without a
// co-signature the member is left out altogether, which the reader treats as no value.
std::string pointer_text(const Feed& f, bool with_cosign) {
  json::Value p = json::Value::object();
  p.set("image", f.image_name);
  p.set("manifest", f.manifest_name);
  p.set("image_sha256", f.sha256);
  p.set("version", f.version);
  p.set("published_at", f.published_at);
  if (with_cosign) p.set("cosign", f.cosign_name);
  return json::dump(p);
}

}  // namespace

// The order matters: the manifest text is fixed first, then signed and co-signed by its hash, and
// the pointer comes last. Size and machine type go into the manifest alone.
Feed Feed::make(const std::string& sha256, std::int64_t bytes, const std::string& version,
                const std::string& published_at) {
  Feed f;
  f.version = version;
  f.published_at = published_at;
  f.image_name = "restore-" + version + ".img";
  f.manifest_name = "manifest-" + version + ".json";
  f.cosign_name = "manifest-" + version + ".json.nostr.json";
  f.sha256 = sha256;
  f.bytes = bytes;
  json::Value m = json::Value::object();
  m.set("complete", true);
  m.set("arch", f.arch);
  m.set("image_file", f.image_name);
  m.set("image_sha256", sha256);
  m.set("version", version);
  m.set("image_bytes", bytes);
  f.manifest = json::dump(m);
  f.manifest_sig = Keys::get().sign(bytes_of(f.manifest));
  f.cosign = cosign_for(f.manifest);
  f.pointer = pointer_text(f, true);
  f.pointer_sig = Keys::get().sign(bytes_of(f.pointer));
  return f;
}

// Only the pointer changes. The co-signature stays in the feed and `write_to` still writes its
// file; the list just no longer names it.
Feed Feed::without_cosign() const {
  Feed f = *this;
  f.pointer = pointer_text(f, false);
  f.pointer_sig = Keys::get().sign(bytes_of(f.pointer));
  return f;
}

// Re-signs the pointer alone. The manifest and the file names keep the version they were made
// with, so a different `new_version` gives a properly signed pointer that disagrees with its
// manifest.
Feed Feed::re_signed(const std::string& new_published_at, const std::string& new_version, bool with_cosign) const {
  Feed f = *this;
  f.published_at = new_published_at;
  f.version = new_version;
  f.pointer = pointer_text(f, with_cosign);
  f.pointer_sig = Keys::get().sign(bytes_of(f.pointer));
  return f;
}

// The pointer has a fixed name while the manifest files carry the version, so writing a second
// version into the same folder replaces the pointer and leaves the older manifest beside the new
// one. The image is not written here.
void Feed::write_to(const fs::path& folder) const {
  fs::create_directories(folder);
  testing_support::put(folder / "current.json", pointer);
  testing_support::put(folder / "current.json.sig", pointer_sig);
  testing_support::put(folder / manifest_name, manifest);
  testing_support::put(folder / (manifest_name + ".sig"), manifest_sig);
  testing_support::put(folder / cosign_name, cosign);
}

// A held copy uses fixed names for everything, whatever the version, so holding another feed in
// the same folder replaces the earlier one.
void Feed::hold_in(const fs::path& current, const fs::path& image_file) const {
  fs::create_directories(current);
  testing_support::put(current / "pointer.json", pointer);
  testing_support::put(current / "pointer.json.sig", pointer_sig);
  testing_support::put(current / "manifest.json", manifest);
  testing_support::put(current / "manifest.json.sig", manifest_sig);
  testing_support::put(current / "manifest.json.nostr.json", cosign);
  // Without `overwrite_existing` the copy would throw when the folder already holds an image.
  // Copying leaves the source in place for further use.
  fs::copy_file(image_file, current / "restore.img", fs::copy_options::overwrite_existing);
}

// Returns entries without the outer braces, so a caller can join them with its own, such as one
// for the image, which is not included. `pointer_file` changes only the served name: the file
// behind it is still current.json.
std::string Feed::small_routes(const fs::path& folder, const std::string& pointer_file) const {
  const auto entry = [&](const std::string& path, const std::string& file) {
    return "\"/feed/" + path + "\": {\"file\": \"" + (folder / file).string() + "\"}";
  };
  return entry(pointer_file, "current.json") + ",\n" + entry(pointer_file + ".sig", "current.json.sig") + ",\n" +
         entry(manifest_name, manifest_name) + ",\n" + entry(manifest_name + ".sig", manifest_name + ".sig") +
         ",\n" + entry(cosign_name, cosign_name);
}

}  // namespace recover_test
