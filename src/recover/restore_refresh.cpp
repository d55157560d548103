#include "src/recover/restore_refresh.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "kit/files/folder.h"
#include "kit/files/posix_file.h"
#include "kit/files/write_atomic.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"
#include "kit/text/media_host.h"
#include "src/clock.h"
#include "src/model/calendar.h"
#include "src/recover/refresh_lock.h"
#include "src/recover/restore_image_files.h"

namespace kestrin::recover::restore_image {

namespace fs = std::filesystem;
namespace http = vesk::kit::http;
using Clock = std::chrono::steady_clock;

namespace {

const std::string& kMediaHost = *vesk::kit::make_lasting<std::string>(vesk::kit::media_host);

std::string megabytes(std::int64_t size) { return std::to_string(size / 1'000'000); }

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string kit_text(const vesk::kit::KitError& error) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.detail; }) {
          return v.detail;
        } else {
          return "";
        }
      },
      error.value);
}

RecoverError store_failure(const std::string& why) {
  return RecoverError::failure("Could not store the new restore image (" + why + "). Keep the copy you have.");
}

// How one attempt ended.
struct Attempt {
  enum class End { Ended, Retry } end = End::Ended;
  std::string reason;  // why it should be retried
};

// One GET, appended to or restarting the partial file; throws the download's own failures.
// The pieces are counted as they come and gathered in one 65,536-byte buffer, written when it
// is full and whenever the attempt ends, so the file grows in large writes and never past the
// signed size.
class AttemptRun {
 public:
  AttemptRun(const fs::path& partial, std::int64_t size, std::int64_t kept, const Progress& progress)
      : partial_(partial), size_(size), kept_(kept), progress_(progress) {
    buffer_.reserve(kWriteBuffer);
  }

  Attempt run(const std::string& url) {
    http::Limits limits = download_agent();
    limits.on_body = [this](std::uint16_t status, const http::HeaderMap& headers, std::string_view piece) {
      return on_piece(status, headers, piece);
    };
    http::Pairs headers;
    if (kept_ > 0) headers.emplace_back("Range", "bytes=" + std::to_string(kept_) + "-");
    http::Answer answer;
    try {
      answer = http::exchange("GET", url, headers, std::nullopt, limits);
    } catch (const vesk::kit::KitError& e) {
      if (oversize_) oversized();
      write_buffered();  // what came before the failure is kept for the next attempt
      if (caller_error_) std::rethrow_exception(caller_error_);
      file_ = files::Fd();
      return {Attempt::End::Retry, retry_reason_.empty() ? kit_text(e) : retry_reason_};
    }
    if (oversize_) oversized();
    write_buffered();
    if (caller_error_) std::rethrow_exception(caller_error_);
    if (!retry_reason_.empty()) return {Attempt::End::Retry, retry_reason_};
    if (accepted_) {
      const int flushed = ::fsync(file_.get()) == 0 ? 0 : errno;
      file_ = files::Fd();
      if (flushed != 0) unflushed(flushed);
      return {};
    }
    return judge_without_body(answer.status, answer.headers);
  }

 private:
  // Decides on the answer at its first piece; false stops the transfer.
  bool on_piece(std::uint16_t status, const http::HeaderMap& headers, std::string_view piece) {
    try {
      if (!decided_ && !decide(status, headers)) return false;
      if (!accepted_) return false;
      count_ += static_cast<std::int64_t>(piece.size());
      if (count_ > size_) {
        oversize_ = true;
        return false;
      }
      if (buffer_.size() + piece.size() > kWriteBuffer && !write_buffered()) return false;
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
      report();
      return true;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      caller_error_ = std::current_exception();
      return false;
    }
  }

  bool decide(std::uint16_t status, const http::HeaderMap& headers) {
    decided_ = true;
    if (status == 200) {
      resumed_from_ = 0;
      return open_file(O_TRUNC);
    }
    if (status == 206 && continues(headers)) {
      resumed_from_ = kept_;
      return open_file(O_APPEND);
    }
    return false;
  }

  bool continues(const http::HeaderMap& headers) const {
    const auto values = headers.all("Content-Range");
    return !values.empty() && content_range_continues(values.front(), kept_);
  }

  bool open_file(int mode) {
    started_ = Clock::now();
    count_ = resumed_from_;
    start_count_ = count_;
    file_ = files::Fd(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666));
    if (!file_.ok()) {
      retry_reason_ = std::strerror(errno);
      return false;
    }
    accepted_ = true;
    return true;
  }

  // Writes and empties the buffer; false, with the reason, when the write fails.
  bool write_buffered() {
    std::string_view rest(buffer_.data(), buffer_.size());
    bool written = file_.ok() || rest.empty();
    if (written && !vesk::kit::write_all(file_.get(), rest)) {
      if (retry_reason_.empty()) retry_reason_ = std::strerror(errno);
      written = false;
    }
    buffer_.clear();
    return written;
  }

  void report() {
    const auto now = Clock::now();
    if (reported_ && std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report_).count() <= kReportGapMs) {
      return;
    }
    reported_ = true;
    last_report_ = now;
    const std::int64_t elapsed_ms = ms_since(started_);
    const std::int64_t rate = elapsed_ms > kRateAfterMs ? (count_ - start_count_) * 1000 / elapsed_ms : 0;
    progress_(RefreshProgress{RefreshProgress::Downloading{count_, size_, rate, resumed_from_}});
  }

  // The disk refused to flush the image: what it holds of those bytes is unknown (a failed writeback may have
  // dropped them while the cache still reads them back whole), so none of them is kept for a later refresh.
  [[noreturn]] void unflushed(int error) {
    std::error_code ec;
    fs::remove(partial_, ec);
    throw store_failure(std::strerror(error));
  }

  [[noreturn]] void oversized() {
    file_ = files::Fd();
    std::error_code ec;
    fs::remove(partial_, ec);
    throw RecoverError::untrusted(
        "The downloaded restore image is larger than its signed size. Keep the copy you have; it downloads again "
        "from the start next time.");
  }

  Attempt judge_without_body(std::uint16_t status, const http::HeaderMap& headers) {
    if (status == 200) return open_file(O_TRUNC) ? Attempt{} : Attempt{Attempt::End::Retry, retry_reason_};
    if (status == 206 && continues(headers)) {
      return open_file(O_APPEND) ? Attempt{} : Attempt{Attempt::End::Retry, retry_reason_};
    }
    if (status == 404) {
      throw RecoverError::unreachable("The restore image is no longer on " + kMediaHost +
                                      ". Tap Fetch now again in a few minutes.");
    }
    if (status == 416 && kept_ > 0) return {};
    return {Attempt::End::Retry, kMediaHost + " answered " + std::to_string(status)};
  }

  const fs::path& partial_;
  const std::int64_t size_;
  const std::int64_t kept_;
  const Progress& progress_;
  files::Fd file_;
  std::vector<char> buffer_;
  bool decided_ = false;
  bool accepted_ = false;
  bool oversize_ = false;
  bool reported_ = false;
  std::int64_t count_ = 0;
  std::int64_t start_count_ = 0;
  std::int64_t resumed_from_ = 0;
  Clock::time_point started_;
  Clock::time_point last_report_;
  std::string retry_reason_;
  std::exception_ptr caller_error_;
};

std::int64_t retry_wait_ms(int failures_without_progress) {
  const int places = std::min(failures_without_progress, 5);
  return std::min<std::int64_t>(std::int64_t{2000} << places, 60'000);
}

}  // namespace

bool content_range_continues(std::string_view value, std::int64_t kept) {
  return value.starts_with("bytes " + std::to_string(kept) + "-");
}

const http::Limits& download_agent() {
  static const http::Limits& limits = *vesk::kit::make_lasting<http::Limits>([] {
    http::Limits l;
    l.connect_ms = 15'000;
    l.head_ms = 45'000;
    l.body_ms = 300'000;
    l.body_ms_from_last_byte = true;  // a slow large transfer is cut only by silence
    l.total_ms = 0;
    l.max_redirects = 10;
    l.raw_body = true;
    return l;
  }());
  return limits;
}

void download(const std::string& url, const fs::path& partial, std::int64_t size, const Progress& progress,
              const Wait& wait) {
  std::error_code ec;
  if (len_of(partial) > size) fs::remove(partial, ec);
  int failures = 0;
  while (len_of(partial) < size) {
    const std::int64_t kept = len_of(partial);
    AttemptRun attempt_run(partial, size, kept, progress);
    const Attempt attempt = attempt_run.run(url);
    const std::int64_t now_size = len_of(partial);
    const bool grew = now_size > kept;
    if (attempt.end == Attempt::End::Ended) {
      if (!grew && now_size < size) {
        throw RecoverError::unreachable(kMediaHost + " sent no more of the image. " + megabytes(now_size) +
                                        " MB are kept; it resumes next time.");
      }
      continue;
    }
    failures = grew ? 0 : failures + 1;
    if (failures >= kMaxAttemptsWithoutProgress) {
      throw RecoverError::unreachable("The download keeps failing (" + attempt.reason + "). " + megabytes(now_size) +
                                      " MB are kept; it resumes from there next time.");
    }
    const std::int64_t wait_ms = retry_wait_ms(failures);
    progress(RefreshProgress{
        RefreshProgress::Retrying{now_size, size, static_cast<std::int32_t>(wait_ms / 1000), attempt.reason}});
    wait(wait_ms);
  }
  progress(RefreshProgress{RefreshProgress::Downloading{size, size, 0, 0}});
}

namespace {

// A version field's digits without leading zeros; none when the field is not all digits.
std::optional<std::string_view> number_of(std::string_view field) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t first = field.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : field.substr(first);
}

// <0, 0 or >0 as version `a` is lower than, equal to or higher than `b`. Fields are compared as numbers of any
// length; a field that is not a number is compared as text; a missing field counts as 0.
int compare_versions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const std::string_view fa = a.substr(0, a.find('.'));
    const std::string_view fb = b.substr(0, b.find('.'));
    a.remove_prefix(std::min(a.size(), fa.size() + 1));
    b.remove_prefix(std::min(b.size(), fb.size() + 1));
    const auto na = number_of(fa.empty() ? "0" : fa);
    const auto nb = number_of(fb.empty() ? "0" : fb);
    int order = 0;
    if (na && nb) {
      order = na->size() != nb->size() ? (na->size() < nb->size() ? -1 : 1) : na->compare(*nb);
    } else {
      order = fa.compare(fb);
    }
    if (order != 0) return order;
  }
  return 0;
}

RecoverError older_image() {
  return RecoverError::untrusted(
      "The restore image feed offers an older image than the one you have. Keep the copy you have.");
}

// Keeps `pointer`, which passed the whole chain up to the owner's co-signature, as the newest accepted when
// nothing newer is kept and its date is not more than a day past the device's clock; a failed write is skipped
// (the held copy still stands against a replay).
void remember_accepted(const fs::path& storage_dir, std::string_view verify_key, ImageArch arch,
                       const RestorePointer& pointer, const Bytes& pointer_bytes, const Bytes& pointer_sig) {
  const std::int64_t now = now_ms();
  if (dated_ahead(pointer, now)) return;
  const auto kept = newest_accepted(storage_dir, verify_key, arch);
  if (kept && !older_than(*kept, pointer, now)) return;
  vesk::kit::json::Value record = vesk::kit::json::Value::object();
  record.set("pointer", std::string(pointer_bytes.begin(), pointer_bytes.end()));
  record.set("sig", std::string(pointer_sig.begin(), pointer_sig.end()));
  record.set("cosigned", true);
  try {
    // write_atomic makes a missing storage folder and flushes it into its parent.
    vesk::kit::write_atomic(newest_accepted_file(storage_dir, arch), vesk::kit::json::dump(record));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// Refuses a co-signed copy older than the one held or the newest one ever accepted, judged by the co-signed
// version (the date only between equal versions).
void refuse_older(const fs::path& storage_dir, std::string_view verify_key, ImageArch arch,
                  const RestorePointer& offered, const std::optional<RestorePointer>& held_pointer) {
  const std::int64_t now = now_ms();
  if (held_pointer && older_than(offered, *held_pointer, now)) throw older_image();
  if (const auto newest = newest_accepted(storage_dir, verify_key, arch); newest && older_than(offered, *newest, now)) {
    throw older_image();
  }
}

// The folder made, and its name flushed into its parent: a swap flushed into a folder whose own name never reached
// the disk could still vanish with it.
void make_folder(const fs::path& folder) {
  if (const int error = files::make_folder_kept(folder)) throw store_failure(std::strerror(error));
}

void remove_all_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Every entry of `partial` except the one file kept for this image.
void clear_other_partials(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == keep) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

struct NewCopy {
  fs::path partial;
  restore_image::Bytes pointer, pointer_sig, manifest, manifest_sig, cosign;
  RestorePointer signed_pointer;
};

// What the swap is checked against: the held copy and the newest pointer accepted, read again just before it.
struct Standing {
  const fs::path& storage_dir;
  const std::optional<std::string>& pubkey;
  std::string_view verify_key;
  ImageArch arch;
};

// The held copy is the offered one already; perhaps held by a swap whose flush the disk refused, it stands once
// the cache folder is on disk.
RefreshOutcome unchanged(const fs::path& cache, const RestorePointer& held_now) {
  if (files::settle_folder(cache) != 0) {
    throw RecoverError::untrusted("Could not store the new restore image. Keep the copy you have.");
  }
  return RefreshOutcome{RefreshOutcome::Unchanged{held_now}};
}

// Just before the swap: the held copy and the newest pointer accepted as they stand now (a refresh of an older
// build, without the refresh lock, may have installed one meanwhile). The same image held answers Unchanged; an
// older one than either is refused.
std::optional<RefreshOutcome> recheck(const fs::path& cache, const Standing& standing, const RestorePointer& offered) {
  const auto held_now = held(standing.storage_dir, standing.pubkey, standing.verify_key, standing.arch);
  if (held_now && held_now->sha256 == offered.sha256) return unchanged(cache, *held_now);
  const std::int64_t now = now_ms();
  if (held_now && older_than(offered, *held_now, now)) throw older_image();
  const auto newest = newest_accepted(standing.storage_dir, standing.verify_key, standing.arch);
  if (newest && newest->sha256 != offered.sha256 && older_than(offered, *newest, now)) throw older_image();
  return std::nullopt;
}

// Undoes a swap whose flush the disk refused: the new copy back to `incoming` (when it was moved to `current`),
// the held one back to `current`. Its own flush is not looked at: the refresh fails whatever it gives, and either
// arrangement the disk may keep reads as a held copy (heal puts `previous` back).
void put_back(const fs::path& cache, bool had_current, bool new_in_current) {
  std::error_code ec;
  if (new_in_current) fs::rename(cache / "current", cache / "incoming", ec);
  if (had_current) fs::rename(cache / "previous", cache / "current", ec);
  (void)files::flush_path(cache);
}

RefreshOutcome install(const fs::path& cache, const NewCopy& copy, const RefreshHooks& hooks,
                       const Standing& standing) {
  const fs::path incoming = cache / "incoming";
  const fs::path current = cache / "current";
  const fs::path previous = cache / "previous";
  const auto not_stored = [] {
    return RecoverError::untrusted("Could not store the new restore image. Keep the copy you have.");
  };
  std::error_code ec;
  fs::rename(copy.partial, incoming / "restore.img", ec);
  if (ec) throw not_stored();
  const std::pair<const char*, const restore_image::Bytes*> small[] = {
      {"pointer.json", &copy.pointer},   {"pointer.json.sig", &copy.pointer_sig},
      {"manifest.json", &copy.manifest}, {"manifest.json.sig", &copy.manifest_sig},
      {"manifest.json.nostr.json", &copy.cosign},
  };
  for (const auto& [name, bytes] : small) {
    if (!files::write_flushed(incoming / name, *bytes)) throw not_stored();
  }
  if (files::flush_path(incoming / "restore.img") != 0) {
    // Its bytes may not be on the disk, though they read back whole: it is not kept for the next refresh either.
    fs::remove(incoming / "restore.img", ec);
    throw not_stored();
  }
  if (files::flush_path(incoming) != 0) throw not_stored();
  remove_all_quietly(previous);
  if (auto standing_outcome = recheck(cache, standing, copy.signed_pointer)) return *standing_outcome;
  {
    std::lock_guard hold(cache_lock());
    // Each rename counts once the cache folder is flushed; until the last flush succeeds the held copy is put back
    // where it was, and `previous` is removed only after it.
    const bool had_current = fs::is_directory(current, ec);
    if (had_current) {
      fs::rename(current, previous, ec);
      if (ec) {
        throw RecoverError::untrusted("Could not set the old restore image aside. Keep the copy you have.");
      }
      if (files::flush_path(cache) != 0) {
        put_back(cache, had_current, false);
        throw not_stored();
      }
    }
    if (hooks.between_swap_steps) hooks.between_swap_steps();
    fs::rename(incoming, current, ec);
    if (ec) {
      std::error_code back_ec;
      fs::rename(previous, current, back_ec);
      throw not_stored();
    }
    if (files::flush_path(cache) != 0) {
      put_back(cache, had_current, true);
      throw not_stored();
    }
  }
  // Not flushed: a `previous` the disk brings back stands beside a whole `current`, and the next refresh removes it.
  remove_all_quietly(previous);
  return RefreshOutcome{RefreshOutcome::Updated{copy.signed_pointer}};
}

}  // namespace

bool dated_ahead(const RestorePointer& pointer, std::int64_t now_ms) {
  const auto at = parse_iso_ms(pointer.published_at);
  return at && now_ms <= std::numeric_limits<std::int64_t>::max() - kDateAheadMs && *at > now_ms + kDateAheadMs;
}

bool older_than(const RestorePointer& offered, const RestorePointer& have, std::int64_t now_ms) {
  if (const int order = compare_versions(offered.version, have.version); order != 0) return order < 0;
  const auto offered_at = parse_iso_ms(offered.published_at);
  const auto have_at = parse_iso_ms(have.published_at);
  if (!offered_at || !have_at || dated_ahead(offered, now_ms) || dated_ahead(have, now_ms)) return false;
  return *offered_at < *have_at;
}

fs::path newest_accepted_file(const fs::path& storage_dir, ImageArch arch) {
  return storage_dir / (cache_dir(storage_dir, arch).filename().string() + ".newest.json");
}

std::optional<RestorePointer> newest_accepted(const fs::path& storage_dir, std::string_view verify_key,
                                              ImageArch arch) {
  try {
    const auto bytes = files::read_whole(newest_accepted_file(storage_dir, arch));
    if (!bytes) return std::nullopt;
    const vesk::kit::json::Value record = vesk::kit::json::parse(std::string_view(
        reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    const std::string* pointer = record.find("pointer") ? record.find("pointer")->if_string() : nullptr;
    const std::string* sig = record.find("sig") ? record.find("sig")->if_string() : nullptr;
    // A record without the mark was written before only co-signed pointers were kept: it may hold one that only
    // the feed key signed, and counts as none.
    const vesk::kit::json::Value* cosigned = record.find("cosigned");
    if (!pointer || !sig || !cosigned || cosigned->if_bool() == nullptr || !*cosigned->if_bool()) return std::nullopt;
    return verify_pointer(ByteView(reinterpret_cast<const std::uint8_t*>(pointer->data()), pointer->size()),
                          ByteView(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size()), verify_key);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

RefreshOutcome refresh_arch(const fs::path& storage_folder, const std::optional<std::string>& pubkey,
                            const std::string& base, std::string_view verify_key, ImageArch arch,
                            const Progress& progress, const RefreshHooks& hooks) {
  // The folder as it stands at the call: a chdir during the refresh never sends a step of it elsewhere.
  const fs::path storage_dir = vesk::kit::absolute_now(storage_folder);
  // Every step below, from the first check to the swap, runs under the cache folder's refresh lock: no other
  // refresh, in this process or another, touches the folder's working files meanwhile.
  const auto refresh_lock = RefreshLock::try_take(cache_dir(storage_dir, arch));
  if (!refresh_lock) throw RefreshBusy{};
  progress(RefreshProgress{RefreshProgress::Checking{}});
  NewCopy copy;
  const std::string pointer_name(pointer_file(arch));
  copy.pointer = fetch_small(base, pointer_name, hooks.small_wait);
  copy.pointer_sig = fetch_small(base, pointer_name + ".sig", hooks.small_wait);
  const RestorePointer pointer = verify_pointer(copy.pointer, copy.pointer_sig, verify_key);
  const auto held_pointer = held(storage_dir, pubkey, verify_key, arch);
  // The offered pointer is not recorded here: only the feed key signs it, and nothing in it is trusted further.
  if (held_pointer && held_pointer->sha256 == pointer.sha256) {
    return unchanged(cache_dir(storage_dir, arch), *held_pointer);
  }
  if (!pointer.cosign) throw RecoverError{RecoverError::AwaitingCosign{}};
  copy.manifest = fetch_small(base, pointer.manifest, hooks.small_wait);
  copy.manifest_sig = fetch_small(base, pointer.manifest + ".sig", hooks.small_wait);
  copy.signed_pointer = verify_manifest(pointer, copy.manifest, copy.manifest_sig, verify_key, arch);
  copy.cosign = fetch_small(base, *pointer.cosign, hooks.small_wait);
  verify_cosign(copy.cosign, copy.manifest, pubkey);
  // A refresh never falls back: a replayed older feed, still validly signed and co-signed, is refused.
  refuse_older(storage_dir, verify_key, arch, copy.signed_pointer, held_pointer);

  const fs::path cache = cache_dir(storage_dir, arch);
  make_folder(cache);
  {
    std::lock_guard hold(cache_lock());
    heal(cache);
  }
  make_folder(cache / "partial");
  copy.partial = cache / "partial" / (copy.signed_pointer.sha256 + ".img");
  clear_other_partials(cache / "partial", copy.partial);

  const std::int64_t size = copy.signed_pointer.bytes;
  download(base + copy.signed_pointer.image, copy.partial, size, progress, hooks.download_wait);

  progress(RefreshProgress{RefreshProgress::Verifying{0, size}});
  std::string digest;
  {
    files::Fd fd(::open(copy.partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) throw store_failure(std::strerror(errno));
    digest = sha256_stream(fd.get(), size,
                           [&](std::int64_t done) { progress(RefreshProgress{RefreshProgress::Verifying{done, size}}); });
  }
  if (digest != copy.signed_pointer.sha256) {
    std::error_code ec;
    fs::remove(copy.partial, ec);
    throw RecoverError::untrusted(
        "The downloaded restore image does not match its signature. Keep the copy you have; it downloads again from "
        "the start next time.");
  }
  const fs::path incoming = cache / "incoming";
  remove_all_quietly(incoming);
  std::error_code ec;
  fs::create_directory(incoming, ec);
  if (ec) throw store_failure(ec.message());
  try {
    RefreshOutcome outcome = install(cache, copy, hooks, Standing{storage_dir, pubkey, verify_key, arch});
    if (std::holds_alternative<RefreshOutcome::Unchanged>(outcome.value)) {
      // The same image stands already: the verified download is not needed.
      remove_all_quietly(incoming);
      return outcome;
    }
    remove_all_quietly(incoming);
    remember_accepted(storage_dir, verify_key, arch, copy.signed_pointer, copy.pointer, copy.pointer_sig);
    return outcome;
  } catch (...) {
    // The verified download goes back where it came from: the next refresh only hashes it again.
    std::error_code back_ec;
    fs::rename(incoming / "restore.img", copy.partial, back_ec);
    remove_all_quietly(incoming);
    throw;
  }
}

}  // namespace kestrin::recover::restore_image
