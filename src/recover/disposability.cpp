/*
 * Fetches, verifies, keeps and words the signed disposability document. A refresh first loads the
 * saved copy, then fetches body and signature, and passes both through the same parse that load
 * uses, so what the store holds has passed the signature check. One mutex guards the held
 * snapshot, the files to save and their counter, and it is released around network and key-value
 * calls. The free functions at the end turn a snapshot and its age into a level and display text.
 */
#include "src/recover/disposability.h"

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/text/media_host.h"
#include "kit/text/utf8.h"
#include "src/api/instance.h"
#include "src/model/calendar.h"
#include "src/recover/b64.h"
#include "src/recover/checks.h"
#include "src/recover/fetch.h"

namespace kestrin::recover {
namespace disposability {
namespace {

namespace json = vesk::kit::json;

// The view borrows the bytes, so they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> get_file(const std::string& url) {
  const GetResult result = get_bytes(url);
  if (const auto* failure = std::get_if<std::string>(&result)) throw RecoverError::unreachable(*failure);
  const Got& got = std::get<Got>(result);
  // An HTTP answer outside 200 to 299 is reported as unreachable, just like a failed transfer.
  if (got.status < 200 || got.status > 299) {
    throw RecoverError::unreachable(std::string(vesk::kit::media_host) + " answered " + std::to_string(got.status));
  }
  return got.body;
}

// A missing member and one of the wrong type are treated alike: both give the fallback.
std::string text_or_empty(const json::Value* value, std::string_view fallback = "") {
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : std::string(fallback);
}

// Only a JSON true passes a check; "ok": "yes" or a missing "ok" reads as false. An element that
// is no object still yields a failed row named "?", so it stays visible in the list.
DisposabilityCheck read_check(const json::Value& element) {
  if (!element.is_object()) return DisposabilityCheck{"?", false, ""};
  const json::Value* ok = element.find("ok");
  return DisposabilityCheck{text_or_empty(element.find("id"), "?"), ok && ok->if_bool() && *ok->if_bool(),
                            text_or_empty(element.find("reason"))};
}

std::vector<std::string> strings_of(const json::Value* value) {
  std::vector<std::string> out;
  const json::Array* items = value ? value->if_array() : nullptr;
  if (!items) return out;
  for (const json::Value& item : *items) {
    if (const std::string* text = item.if_string()) out.push_back(*text);
  }
  return out;
}

}  // namespace

Files fetch(const std::string& url) {
  Files files;
  files.body = get_file(url);
  // Body and signature come from two separate GETs. If the document is replaced between them the
  // pair does not match, and refresh then keeps the copy it holds.
  files.sig = get_file(url + ".sig");
  return files;
}

DisposabilitySnapshot parse(std::span<const std::uint8_t> body, std::span<const std::uint8_t> sig_b64,
                            std::string_view verify_key_b64) {
  // The signature covers the exact bytes received, so it is checked before they are parsed or
  // reformatted.
  if (!ed25519_ok(body, sig_b64, verify_key_b64)) throw RecoverError::untrusted("disposability signature does not match");
  json::Value doc;
  try {
    doc = json::parse(as_text(body));
  } catch (const std::exception&) {
    throw RecoverError::untrusted("disposability unreadable");
  }
  if (!doc.is_object()) throw RecoverError::untrusted("disposability unreadable");
  const json::Value* format = doc.find("format");
  if (!format || !format->if_string() || *format->if_string() != kFormat) {
    throw RecoverError::untrusted("unknown disposability format");
  }
  const json::Value* generated = doc.find("generated_at");
  const std::optional<std::int64_t> generated_ms =
      generated && generated->if_string() ? parse_iso_ms(*generated->if_string()) : std::nullopt;
  if (!generated_ms) throw RecoverError::untrusted("disposability has no date");
  const json::Value* disposable = doc.find("disposable");
  // The verdict must be a real boolean. A default would turn a missing verdict into an answer that
  // the document never gave.
  if (!disposable || !disposable->if_bool()) throw RecoverError::untrusted("disposability has no verdict");
  const json::Value* checks = doc.find("checks");
  if (!checks || !checks->if_array()) throw RecoverError::untrusted("disposability has no checks");

  DisposabilitySnapshot snapshot;
  snapshot.host = text_or_empty(doc.find("host"));
  snapshot.generated_at_ms = *generated_ms;
  snapshot.disposable = *disposable->if_bool();
  snapshot.headline = text_or_empty(doc.find("headline"));
  for (const json::Value& element : *checks->if_array()) snapshot.checks.push_back(read_check(element));
  snapshot.not_covered = strings_of(doc.find("not_covered"));
  return snapshot;
}

}  // namespace disposability

DisposabilityStore::DisposabilityStore(std::shared_ptr<KeyValueStore> prefs, std::string url,
                                       std::string verify_key_b64)
    : prefs_(std::move(prefs)), url_(std::move(url)), key_(std::move(verify_key_b64)) {}

vesk::kit::ffi::Ref<DisposabilityStore> DisposabilityStore::create(std::shared_ptr<KeyValueStore> prefs) {
  const std::shared_ptr<const InstanceManifest> instance = instance::current_instance_arc();
  std::string url = instance::dr(*instance, disposability::kDocument);
  return with(std::move(prefs), std::move(url), instance_dr_key());
}

vesk::kit::ffi::Ref<DisposabilityStore> DisposabilityStore::with(std::shared_ptr<KeyValueStore> prefs,
                                                                 std::string url, std::string verify_key_b64) {
  return vesk::kit::ffi::make_ref<DisposabilityStore>(std::move(prefs), std::move(url), std::move(verify_key_b64));
}

// The shell's key-value store is read and written with no lock of the store held: its code may wait for a thread
// that calls this store.
void DisposabilityStore::load() {
  {
    std::lock_guard hold(lock_);
    if (held_) return;
  }
  const auto body_b64 = kv_get(*prefs_, std::string(disposability::kBodyKey));
  const auto sig = kv_get(*prefs_, std::string(disposability::kSigKey));
  if (!body_b64 || !sig) return;
  const auto body = b64_decode(*body_b64);
  if (!body) return;
  std::optional<DisposabilitySnapshot> saved;
  try {
    const std::span<const std::uint8_t> sig_bytes(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size());
    saved = disposability::parse(*body, sig_bytes, key_);
  } catch (const RecoverError&) {
    return;  // a saved copy that no longer verifies is not shown; the entries stay
  }
  std::lock_guard hold(lock_);
  // The lock was released while reading, so a refresh may have stored a snapshot meanwhile; that
  // one is kept.
  if (!held_) held_ = std::move(saved);
}

bool DisposabilityStore::refresh() {
  // Loading first gives the date comparison below something to compare with, so after a restart an
  // older document cannot replace a newer saved one.
  load();
  disposability::Files files;
  try {
    files = disposability::fetch(url_);
  } catch (const RecoverError&) {
    // False means that the files could not be fetched. Files that arrive but fail verification, or
    // that are older than the held copy, return true and leave the held copy in place.
    return false;
  }
  DisposabilitySnapshot fresh;
  try {
    fresh = disposability::parse(files.body, files.sig, key_);
  } catch (const RecoverError&) {
    return true;
  }
  {
    std::lock_guard hold(lock_);
    // Only a strictly older document is dropped; one with the same date replaces the held copy.
    if (held_ && fresh.generated_at_ms < held_->generated_at_ms) return true;
    held_ = std::move(fresh);
    taken_files_ = std::move(files);
    // Raised under the same lock that stores the files, so a changed count tells a writer that its
    // files are no longer the latest.
    ++taken_;
  }
  // Refreshes that race each write the copy taken last, and again while another was taken meanwhile: the saved copy
  // ends as the one held, whatever order the writes land in.
  for (;;) {
    disposability::Files latest;
    std::uint64_t writing = 0;
    {
      std::lock_guard hold(lock_);
      // The files are copied so that the slow writes below can run without the lock.
      latest = taken_files_;
      writing = taken_;
    }
    kv_put(*prefs_, std::string(disposability::kBodyKey), vesk::kit::base64::encode(latest.body));
    // The two entries are written one after the other. A load that reads between the writes can
    // see a mismatched pair, which its signature check refuses.
    kv_put(*prefs_, std::string(disposability::kSigKey), vesk::kit::utf8::lossy(disposability::as_text(latest.sig)));
    std::lock_guard hold(lock_);
    // If this call wrote copy 1 while another refresh took copy 2, the count is 2 against 1, and
    // the loop runs again to write copy 2.
    if (taken_ == writing) return true;
  }
}

void DisposabilityStore::reset() {
  std::lock_guard hold(lock_);
  // Only the copy in memory is dropped. The saved entries stay, so a later load can bring it back.
  held_.reset();
}

std::optional<DisposabilitySnapshot> DisposabilityStore::snapshot() {
  std::lock_guard hold(lock_);
  return held_;
}

DisposabilitySnapshot disposability_parse(std::vector<std::uint8_t> body, std::vector<std::uint8_t> sig_b64) {
  return disposability::parse(body, sig_b64, instance_dr_key());
}

namespace {

// Division in C++ rounds toward zero, while this rounds down: -1500 / 1000 gives -1 with a
// remainder, so the result is -2. It needs b to be non-zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

DisposabilityLevel disposability_level(std::optional<DisposabilitySnapshot> s, std::int64_t now_ms) {
  if (!s) return DisposabilityLevel::Unknown;
  // Whole seconds of each instant first; the difference of two floors of i64/1000 cannot overflow.
  const std::int64_t age = floor_div(now_ms, 1000) - floor_div(s->generated_at_ms, 1000);
  // 10,800 seconds are three hours, and exactly that age still counts as current; 10,801 is stale.
  if (age > 10'800) return DisposabilityLevel::Stale;
  return s->disposable ? DisposabilityLevel::Disposable : DisposabilityLevel::NotDisposable;
}

std::string disposability_ago(std::int64_t secs) {
  // Minutes and hours round to the nearest, days round down. 90 s gives (90 + 30) / 60 = 2 min,
  // 5,400 s gives 7,200 / 3,600 = 2 h, and 172,800 s gives 2 days. Each band thus starts at 2, and
  // "1 days ago" cannot occur.
  if (secs < 90) return "just now";
  if (secs < 5'400) return std::to_string((secs + 30) / 60) + " min ago";
  if (secs < 172'800) return std::to_string((secs + 1'800) / 3'600) + " h ago";
  return std::to_string(secs / 86'400) + " days ago";
}

std::string disposability_check_label(std::string id) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"bundle", "Recovery bundle"}, {"stores", "Data stores"},   {"drills", "Restore drills"},
      {"devices", "Restore image on devices"}, {"rozidar", "Rozidar drive"}, {"only_on_box", "Only on the box"}};
  for (const auto& [wire, label] : kLabels) {
    if (id == wire) return std::string(label);
  }
  // An id without a label is shown as it is, so a check that the table does not know still
  // appears.
  return id;
}

}  // namespace kestrin::recover
