#include "src/principal/principal_voice_outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "kit/clock.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/process/lasting.h"
#include "kit/nostr/voice.h"
#include "kit/text/utf8.h"
#include "src/api/utilities.h"
#include "src/principal/principal_account.h"
#include "src/principal/principals.h"

namespace kestrin {

namespace fs = std::filesystem;
using voice_outbox::SendVerdict;

namespace voice_outbox {

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// The mark of a recording the server took whose removal could not be finished at once: every pass of every
// process and every later object honours it (the recording is never listed, counted or sent again), and the
// removal takes it away with the recording's files.
constexpr std::string_view kDeliveredSuffix = ".delivered";

// The files a recording leaves beside its record while it is written, or without one after a failure or a crash.
constexpr std::string_view kLeftoverSuffixes[] = {".bin", ".bin.tmp", ".json.tmp", kDeliveredSuffix};

// The request id of a leftover file's name; empty for any other name.
std::string_view leftover_rid(std::string_view name) {
  const std::string_view rid = name.substr(0, std::min<std::size_t>(name.size(), 32));
  if (!is_rid(rid)) return {};
  const std::string_view suffix = name.substr(rid.size());
  return std::find(std::begin(kLeftoverSuffixes), std::end(kLeftoverSuffixes), suffix) != std::end(kLeftoverSuffixes)
             ? rid
             : std::string_view();
}

// When a file of the folder was last written, in ms since the epoch; none when it cannot be told.
std::optional<std::int64_t> modified_ms(const vesk::kit::Folder& dir, std::string_view name) {
  struct stat st {};
  if (dir.stat(name, st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string record_name(std::string_view rid) { return std::string(rid) + std::string(kRecordSuffix); }
std::string payload_name(std::string_view rid) { return std::string(rid) + ".bin"; }
std::string delivered_name(std::string_view rid) { return std::string(rid) + std::string(kDeliveredSuffix); }

// The recordings the folder marks as delivered, by the names it holds.
std::set<std::string, std::less<>> delivered_in(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> marked;
  for (const std::string& name : names) {
    if (!name.ends_with(kDeliveredSuffix)) continue;
    const std::string_view rid = std::string_view(name).substr(0, name.size() - kDeliveredSuffix.size());
    if (is_rid(rid)) marked.emplace(rid);
  }
  return marked;
}

KestrinError io_error(const fs::path& path, int error) {
  return KestrinError{KestrinError::Io{path.string() + ": " + std::strerror(error)}};
}

// The folder's lock; KestrinError::Io naming the folder when it cannot be taken.
vesk::kit::Folder::Lock lock_of(const vesk::kit::Folder& dir) {
  try {
    return dir.lock();
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

bool refused_url(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && api->status >= 400 && api->status <= 499;
}

}  // namespace

VoiceWire::Presigned Offline::presign(std::string_view, std::string_view) const {
  throw KestrinError{KestrinError::Network{"fixture"}};
}

void Offline::put(std::string_view, const std::vector<std::uint8_t>&) const {
  throw KestrinError{KestrinError::Network{"fixture"}};
}

std::optional<std::string> Offline::deliver(const std::optional<std::string>&, std::string_view, std::string_view,
                                            std::string_view) const {
  throw KestrinError{KestrinError::Network{"fixture"}};
}

SendVerdict refused(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  if (api != nullptr && api->status == 422) {
    if (error.display().find("nothing_heard") != std::string::npos) return {SendVerdict::NothingHeard{}};
    return {SendVerdict::Dead{principal_problem(error)}};
  }
  const bool for_later = api == nullptr || api->status < 400 || api->status > 499 || api->status == 401 ||
                         api->status == 408 || api->status == 409 || api->status == 429;
  if (for_later) return {SendVerdict::Wait{principal_problem(error)}};
  return {SendVerdict::Dead{principal_problem(error)}};
}

bool is_rid(std::string_view text) noexcept {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool more_than_since(std::int64_t now, std::int64_t then, std::int64_t limit) noexcept {
  if (now <= then) return false;
  // now > then: the difference is below 2^64 and exact in unsigned arithmetic.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then) > static_cast<std::uint64_t>(limit);
}

std::optional<VoiceSend> read_record(std::string_view text, std::string_view name) {
  try {
    VoiceSend record = vesk::kit::json::from_text<VoiceSend>(text);
    if (record.rid != name || !is_rid(record.rid)) return std::nullopt;
    return record;
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

}  // namespace voice_outbox

// ---- construction

vesk::kit::ffi::Ref<PrincipalVoiceOutbox> PrincipalVoiceOutbox::create(std::string base_url, std::string files_dir,
                                                                       std::shared_ptr<vesk::kit::TokenSource> token) {
  return with_wire(files_dir, std::make_shared<PrincipalApi>(std::move(base_url), std::move(token)));
}

vesk::kit::ffi::Ref<PrincipalVoiceOutbox> PrincipalVoiceOutbox::fixture(std::string files_dir) {
  return with_wire(files_dir, std::make_shared<voice_outbox::Offline>());
}

vesk::kit::ffi::Ref<PrincipalVoiceOutbox> PrincipalVoiceOutbox::with_wire(const fs::path& files_dir,
                                                                          std::shared_ptr<const VoiceWire> wire) {
  return vesk::kit::ffi::make_ref<PrincipalVoiceOutbox>(files_dir / voice_outbox::kFolder, std::move(wire));
}

PrincipalVoiceOutbox::PrincipalVoiceOutbox(fs::path dir, std::shared_ptr<const VoiceWire> wire)
    : dir_([&] {
        std::error_code ec;
        fs::path absolute = fs::absolute(dir, ec);
        return ec ? dir : absolute;
      }()),
      wire_(std::move(wire)) {}

// ---- files

std::shared_ptr<vesk::kit::Folder> PrincipalVoiceOutbox::folder(bool make) const {
  std::lock_guard lock{folder_mutex_};
  // A folder deleted (and perhaps made again) is opened anew by its path, absolute since construction.
  if (folder_ && folder_->gone()) folder_.reset();
  if (!folder_) {
    int error = 0;
    folder_ = vesk::kit::Folder::try_open(dir_, 0777, error, make);
    if (!folder_ && (make || error != ENOENT)) throw voice_outbox::io_error(dir_, error);
  }
  return folder_;
}

fs::path PrincipalVoiceOutbox::payload_file(std::string_view rid) const {
  return dir_ / voice_outbox::payload_name(rid);
}

void PrincipalVoiceOutbox::save(const vesk::kit::Folder& dir, const VoiceSend& record) const {
  std::string text;
  try {
    text = vesk::kit::json::to_text(record);
    const std::string name = voice_outbox::record_name(record.rid);
    dir.write_atomic(name, text, std::nullopt, dir_ / name);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

void PrincipalVoiceOutbox::store(const VoiceSend& record) const {
  try {
    const auto dir = folder(false);
    if (!dir) return;
    const auto held = voice_outbox::lock_of(*dir);
    struct stat st {};
    if (dir->stat(voice_outbox::record_name(record.rid), st) != 0) return;
    save(*dir, record);
  } catch (const KestrinError&) {
    // the record keeps what it had
  }
}

int PrincipalVoiceOutbox::remove(const vesk::kit::Folder& dir, std::string_view rid) const {
  // The mark last: while the record may still be there, so is the mark that keeps it from being sent again.
  return dir.remove_each(
      {voice_outbox::payload_name(rid), voice_outbox::record_name(rid), voice_outbox::delivered_name(rid)});
}

void PrincipalVoiceOutbox::forget(std::string_view rid) const {
  const auto dir = folder(false);
  if (!dir) return;
  const auto held = voice_outbox::lock_of(*dir);
  if (const int error = remove(*dir, rid)) throw voice_outbox::io_error(dir_, error);
}

bool PrincipalVoiceOutbox::record_delivery(std::string_view rid) const {
  try {
    forget(rid);
    return true;
  } catch (const KestrinError&) {
    // The folder's lock held past its bound, a removal or flush refused: the mark says it instead.
  }
  try {
    const auto dir = folder(false);
    return dir && dir->touch(voice_outbox::delivered_name(rid)) == 0;
  } catch (const KestrinError&) {
    return false;
  }
}

bool PrincipalVoiceOutbox::settle_owed(std::vector<VoiceSendOutcome>& outcomes) const {
  std::vector<std::string> rids;
  {
    std::lock_guard lock{owed_mutex_};
    for (const auto& owed : owed_) rids.push_back(owed.first);
  }
  for (const std::string& rid : rids) {
    if (!record_delivery(rid)) break;
    std::lock_guard lock{owed_mutex_};
    if (const auto found = owed_.find(rid); found != owed_.end()) {
      outcomes.push_back(std::move(found->second));  // recorded on the disk now: told at last
      owed_.erase(found);
    }
  }
  std::lock_guard lock{owed_mutex_};
  if (owed_.empty()) owed_turn_.reset();
  return owed_.empty();
}

bool PrincipalVoiceOutbox::is_owed(std::string_view rid) const {
  std::lock_guard lock{owed_mutex_};
  return owed_.find(rid) != owed_.end();
}

PrincipalVoiceOutbox::~PrincipalVoiceOutbox() {
  // What the server took is recorded before the object lets go, as far as the disk lets it: its outcome is told to
  // no one now, but no pass of any process sends it again. The mark first, which waits for no lock; the removal
  // only when the mark cannot be made.
  std::lock_guard lock{owed_mutex_};
  if (owed_.empty()) return;
  std::shared_ptr<vesk::kit::Folder> dir;
  try {
    dir = folder(false);
  } catch (const std::exception&) {
    // the folder cannot be opened: nothing more can be done
  }
  for (const auto& owed : owed_) {
    if (dir && dir->touch(voice_outbox::delivered_name(owed.first)) == 0) continue;
    try {
      forget(owed.first);
    } catch (const std::exception&) {
      // left as it is: the shell was never told it was delivered
    }
  }
}

std::vector<std::string> PrincipalVoiceOutbox::unrecorded_names(std::string_view rid) {
  std::vector<std::string> names;
  for (const std::string_view suffix : voice_outbox::kLeftoverSuffixes) names.push_back(std::string(rid) + std::string(suffix));
  return names;
}

void PrincipalVoiceOutbox::remove_recording(const vesk::kit::Folder& dir, std::string_view rid) const {
  // The record too: its rename may have reached the folder before the folder's flush failed, and a record whose
  // recording the caller was told failed would be listed and passed as real.
  std::vector<std::string> names = unrecorded_names(rid);
  names.push_back(voice_outbox::record_name(rid));
  (void)dir.remove_each(names);
}

void PrincipalVoiceOutbox::sweep(const vesk::kit::Folder& dir, std::int64_t now_ms) const {
  // The file's time is this device's clock: a leftover is old only when that clock says so too, whatever clock
  // the pass was handed (a queue of another process may be writing it this very moment).
  const std::int64_t device_now = vesk::kit::now_ms();
  std::vector<std::string> stale;
  for (const std::string& name : dir.names()) {
    const std::string_view rid = voice_outbox::leftover_rid(name);
    if (rid.empty()) continue;
    // Only what no record names, and only for sure: a record that fails to be looked at keeps its files.
    struct stat record {};
    if (dir.stat(voice_outbox::record_name(rid), record) != ENOENT) continue;
    const auto modified = voice_outbox::modified_ms(dir, name);
    if (modified && voice_outbox::more_than_since(now_ms, *modified, voice_outbox::kLeftoverAgeMs) &&
        voice_outbox::more_than_since(device_now, *modified, voice_outbox::kLeftoverAgeMs)) {
      stale.push_back(name);
    }
  }
  (void)dir.remove_each(stale);
}

void PrincipalVoiceOutbox::settle_marked(const vesk::kit::Folder& dir) const {
  for (const std::string& rid : voice_outbox::delivered_in(dir.names())) (void)remove(dir, rid);
}

std::vector<VoiceSend> PrincipalVoiceOutbox::read_all(const vesk::kit::Folder& dir) const {
  std::vector<VoiceSend> records;
  const std::vector<std::string> names = dir.names();
  const auto delivered = voice_outbox::delivered_in(names);
  for (const std::string& raw : names) {
    const std::string file_name = vesk::kit::utf8::lossy(raw);
    if (!file_name.ends_with(voice_outbox::kRecordSuffix)) continue;
    const std::string_view name = std::string_view(file_name).substr(0, file_name.size() - 5);
    if (!voice_outbox::is_rid(name) || delivered.contains(name)) continue;  // the server took it: never listed
    if (auto record = read_one(dir, name)) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), [](const VoiceSend& a, const VoiceSend& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.rid < b.rid;
  });
  return records;
}

std::optional<VoiceSend> PrincipalVoiceOutbox::read_one(const vesk::kit::Folder& dir, std::string_view rid) const {
  const auto file = dir.read(voice_outbox::record_name(rid));
  if (!file.ok()) return std::nullopt;
  return voice_outbox::read_record(file.bytes, rid);
}

template <class Change>
void PrincipalVoiceOutbox::edit(std::string_view rid, Change change) const {
  if (!voice_outbox::is_rid(rid)) return;
  const auto dir = folder(false);
  if (!dir) return;
  const auto held = voice_outbox::lock_of(*dir);
  auto record = read_one(*dir, rid);
  if (!record) return;
  change(*record);
  try {
    save(*dir, *record);
  } catch (const KestrinError&) {
    // reported nowhere: the shell's call reports nothing
  }
}

std::uint32_t PrincipalVoiceOutbox::remaining() const {
  const auto dir = folder(false);
  std::uint32_t count = 0;
  if (dir) {
    // Each record is replaced whole by a rename, so a listing is sound without the lock: behind a holder (another
    // process's pass, or one stopped), what lies in the folder is counted, at once.
    const auto held = [&]() -> std::optional<vesk::kit::Folder::Lock> {
      try {
        return dir->lock_until(std::chrono::steady_clock::now());
      } catch (const vesk::kit::KitError&) {
        return std::nullopt;
      }
    }();
    const auto records = read_all(*dir);
    const auto live =
        std::count_if(records.begin(), records.end(), [&](const VoiceSend& r) { return !r.dead && !is_owed(r.rid); });
    count = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(live, std::numeric_limits<std::uint32_t>::max()));
  }
  std::lock_guard lock{owed_mutex_};
  // A delivery whose outcome is still to be told counts, whether or not its files are still listed: the shell
  // schedules the pass that tells it.
  count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{count} + owed_.size(), std::numeric_limits<std::uint32_t>::max()));
  last_remaining_ = count;
  return count;
}

std::uint32_t PrincipalVoiceOutbox::last_remaining() const {
  std::lock_guard lock{owed_mutex_};
  return last_remaining_.value_or(1);  // never a 0 no look found
}

// ---- the shell's operations

VoiceSend PrincipalVoiceOutbox::queue(const std::optional<std::string>& session, const std::vector<std::uint8_t>& audio,
                                      std::int64_t duration_ms, std::int64_t now_ms) const {
  auto sealed = vesk::kit::voice::voice_seal(audio);
  VoiceSend record;
  record.rid = app::rid();
  record.session = session;
  record.key_b64 = std::move(sealed.key_b64);
  record.created_at = now_ms;
  record.duration_ms = duration_ms;
  const auto dir = folder(true);
  {
    // Payload and record under one hold of the folder's lock: no pass of any process sweeps a payload whose record
    // is still to come.
    const auto held = voice_outbox::lock_of(*dir);
    try {
      // The payload lies flushed under its own name before any record names it: after a power cut a record whose
      // payload is empty or short would be uploaded and delivered, and the recording lost.
      const std::string payload = voice_outbox::payload_name(record.rid);
      dir->write_atomic(payload, {reinterpret_cast<const char*>(sealed.payload.data()), sealed.payload.size()},
                        std::nullopt, dir_ / payload);
      save(*dir, record);
    } catch (const vesk::kit::KitError& e) {
      remove_recording(*dir, record.rid);
      throw KestrinError::from_kit(e);
    } catch (const KestrinError&) {
      remove_recording(*dir, record.rid);
      throw;
    }
  }
  VoiceWire::Presigned slot;
  try {
    slot = wire_->presign(session ? *session : voice_outbox::kLaunchTarget, record.rid);
  } catch (const KestrinError&) {
    return record;  // a pass asks again
  }
  // The slot goes only onto the record as it still lies in the folder, and only while nothing has given it one or
  // uploaded it: a pass or a discard meanwhile is never undone.
  const auto held = voice_outbox::lock_of(*dir);
  auto kept = read_one(*dir, record.rid);
  if (!kept || kept->upload_url || kept->public_url || kept->uploaded) return record;
  kept->upload_url = std::move(slot.upload_url);
  kept->public_url = std::move(slot.public_url);
  try {
    save(*dir, *kept);
  } catch (const KestrinError&) {
    // The recording is kept all the same, as first saved, and a pass presigns again: as when no slot was had.
    dir->remove(voice_outbox::record_name(record.rid) + ".tmp");
    return record;
  }
  return *kept;
}

std::vector<VoiceSend> PrincipalVoiceOutbox::pending() const {
  const auto dir = folder(false);
  if (!dir) return {};
  // Each record is replaced whole by a rename, so a listing is sound without the lock: behind a holder that keeps
  // it past the lock's bound (another process, stopped), what lies in the folder is listed.
  const auto held = [&]() -> std::optional<vesk::kit::Folder::Lock> {
    try {
      return dir->lock_until(vesk::kit::Folder::lock_deadline());
    } catch (const vesk::kit::KitError&) {
      return std::nullopt;
    }
  }();
  return read_all(*dir);
}

void PrincipalVoiceOutbox::discard(const std::string& rid) const {
  if (!voice_outbox::is_rid(rid)) return;
  forget(rid);
}

std::string PrincipalVoiceOutbox::payload_path(const std::string& rid) const {
  if (!voice_outbox::is_rid(rid)) return {};
  return vesk::kit::utf8::lossy(payload_file(rid).string());
}

void PrincipalVoiceOutbox::upload_started(const std::string& rid, std::int64_t now_ms) const {
  try {
    edit(rid, [&](VoiceSend& record) { record.background_upload_at = now_ms; });
  } catch (const KestrinError&) {
    // reported nowhere: the shell's call reports nothing
  }
}

void PrincipalVoiceOutbox::upload_finished(const std::string& rid, std::uint16_t status) const try {
  edit(rid, [&](VoiceSend& record) {
    record.background_upload_at.reset();
    if (status >= 200 && status <= 299) {
      record.uploaded = true;
      record.upload_url.reset();
    } else if (status >= 400 && status <= 499) {
      record.upload_url.reset();
    }
  });
} catch (const KestrinError&) {
  // reported nowhere: the shell's call reports nothing
}

// ---- the delivery pass

VoiceFlush PrincipalVoiceOutbox::flush(std::int64_t now_ms) const {
  std::vector<VoiceSendOutcome> outcomes;
  try {
    const auto dir = folder(false);
    if (!dir) return VoiceFlush{{}, remaining()};
    // A delivery not yet recorded on the disk comes first, and is told once it is: until then this object keeps
    // the pass lock, and no pass sends anything.
    if (!settle_owed(outcomes)) return VoiceFlush{std::move(outcomes), remaining()};
    // One pass per folder at a time, in this process and in others: the lock file is taken by each pass on its own
    // descriptor, so a second pass of this process finds it held too.
    std::optional<vesk::kit::Folder::FileLock> turn;
    try {
      turn = dir->try_take(voice_outbox::kPassLock);
    } catch (const vesk::kit::KitError&) {
      // a pass that cannot be sure of its turn leaves the recordings to the next
    }
    if (!turn) return VoiceFlush{{}, remaining()};
    std::vector<VoiceSend> records;
    {
      const auto held = voice_outbox::lock_of(*dir);
      settle_marked(*dir);
      sweep(*dir, now_ms);
      records = read_all(*dir);
    }
    for (VoiceSend& record : records) {
      if (record.dead) continue;
      if (!apply(record, attempt(*dir, record, now_ms), outcomes, turn)) break;
    }
    return VoiceFlush{std::move(outcomes), remaining()};
  } catch (const KestrinError&) {
    // The folder or its lock failed: what the pass did stands, and the count is the last one seen, so that the
    // shell schedules another pass.
    return VoiceFlush{std::move(outcomes), last_remaining()};
  }
}

SendVerdict PrincipalVoiceOutbox::attempt(const vesk::kit::Folder& dir, VoiceSend& record,
                                         std::int64_t now_ms) const {
  if (voice_outbox::more_than_since(now_ms, record.created_at, voice_outbox::kMaxAgeMs)) {
    return {SendVerdict::Dead{voice_outbox::kTooOldWords}};
  }
  if (!record.uploaded) {
    if (record.background_upload_at &&
        !voice_outbox::more_than_since(now_ms, *record.background_upload_at, voice_outbox::kBackgroundGraceMs - 1)) {
      return {SendVerdict::Wait{}};
    }
    const fs::path payload_path = payload_file(record.rid);
    const vesk::kit::FileRead payload = dir.read(voice_outbox::payload_name(record.rid));
    if (payload.error == ENOENT) return {SendVerdict::Dead{voice_outbox::kGoneWords}};
    // A payload still on disk that cannot be read whole is never uploaded in part; the next pass reads it again.
    if (!payload.ok()) {
      return {SendVerdict::Wait{principal_problem(
          KestrinError{KestrinError::Io{payload_path.string() + ": " + std::strerror(payload.error)}})}};
    }
    const std::vector<std::uint8_t> bytes(payload.bytes.begin(), payload.bytes.end());
    if (auto verdict = upload(record, bytes)) return std::move(*verdict);
  }
  return deliver(record);
}

std::optional<SendVerdict> PrincipalVoiceOutbox::upload(VoiceSend& record,
                                                        const std::vector<std::uint8_t>& payload) const {
  const std::string target = record.session ? *record.session : voice_outbox::kLaunchTarget;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2 || !record.upload_url || !record.public_url) {
      try {
        VoiceWire::Presigned slot = wire_->presign(target, record.rid);
        record.upload_url = std::move(slot.upload_url);
        record.public_url = std::move(slot.public_url);
      } catch (const KestrinError& e) {
        if (attempt == 2) record.upload_url.reset();  // the slot the first try used was refused
        return voice_outbox::refused(e);
      }
    }
    try {
      wire_->put(*record.upload_url, payload);
    } catch (const KestrinError& e) {
      if (attempt == 1 && voice_outbox::refused_url(e)) continue;
      record.upload_url.reset();
      return SendVerdict{SendVerdict::Wait{principal_problem(e)}};
    }
    record.uploaded = true;
    record.upload_url.reset();
    record.background_upload_at.reset();
    store(record);
    return std::nullopt;
  }
  return std::nullopt;  // not reached: the second try always ends with a verdict or the upload
}

SendVerdict PrincipalVoiceOutbox::deliver(const VoiceSend& record) const {
  try {
    auto landed = wire_->deliver(record.session, record.public_url.value_or(""), record.key_b64, record.rid);
    return {SendVerdict::Delivered{landed.value_or("")}};
  } catch (const KestrinError& e) {
    return voice_outbox::refused(e);
  }
}

bool PrincipalVoiceOutbox::taken(const VoiceSend& record, VoiceSendOutcome outcome,
                                 std::vector<VoiceSendOutcome>& outcomes,
                                 std::optional<vesk::kit::Folder::FileLock>& turn) const {
  if (record_delivery(record.rid)) {
    outcomes.push_back(std::move(outcome));
    return true;
  }
  // Told once it is recorded: no pass of any process sends from the folder meanwhile (this object keeps the pass
  // lock), and the pass ends here.
  std::lock_guard owed{owed_mutex_};
  owed_.emplace(record.rid, std::move(outcome));
  if (turn) owed_turn_ = std::exchange(turn, std::nullopt);
  return false;
}

bool PrincipalVoiceOutbox::apply(VoiceSend& record, SendVerdict verdict, std::vector<VoiceSendOutcome>& outcomes,
                                 std::optional<vesk::kit::Folder::FileLock>& turn) const {
  if (auto* delivered = std::get_if<SendVerdict::Delivered>(&verdict.value)) {
    return taken(record,
                 VoiceSendOutcome::Delivered{record.rid, std::move(delivered->session), !record.session.has_value()},
                 outcomes, turn);
  }
  if (std::holds_alternative<SendVerdict::NothingHeard>(verdict.value)) {
    return taken(record, VoiceSendOutcome::NothingHeard{record.rid, record.session}, outcomes, turn);
  }
  if (auto* dead = std::get_if<SendVerdict::Dead>(&verdict.value)) {
    record.dead = true;
    record.last_error = dead->words;
    store(record);
    outcomes.emplace_back(VoiceSendOutcome::Failed{record.rid, record.session, std::move(dead->words)});
    return true;
  }
  auto& wait = std::get<SendVerdict::Wait>(verdict.value);
  if (record.attempts < std::numeric_limits<std::int32_t>::max()) ++record.attempts;
  record.last_error = std::move(wait.words);
  store(record);
  return false;
}

}  // namespace kestrin
