#include "src/principal/principal_voice_outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "kit/files/read_file.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/lasting.h"
#include "kit/nostr/voice.h"
#include "kit/text/utf8.h"
#include "src/api/utilities.h"
#include "src/principal/principal_account.h"
#include "src/principal/principals.h"

namespace kestrin {

namespace fs = std::filesystem;
using voice_outbox::SendVerdict;

namespace voice_outbox {

struct FolderGate {
  std::mutex files;  // "voice outbox files": every read and write of the folder's files
  std::atomic<bool> passing{false};
};

namespace {

constexpr std::string_view kRecordSuffix = ".json";

// The gate of a folder, shared while any outbox over it lives.
std::shared_ptr<FolderGate> gate_for(const fs::path& dir) {
  static std::mutex& guard = *new std::mutex;  // never freed, as the table it guards is kept
  static auto* const gates = vesk::kit::make_lasting<std::map<std::string, std::weak_ptr<FolderGate>>>();
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  const std::string key = (ec ? dir : absolute).lexically_normal().string();
  std::lock_guard lock{guard};
  std::erase_if(*gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*gates)[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<FolderGate>();
    slot = gate;
  }
  return gate;
}

// Holds a folder's pass for as long as it lives, when no other pass held it.
class PassTurn {
 public:
  explicit PassTurn(FolderGate& gate) : gate_(gate) {
    bool idle = false;
    taken_ = gate_.passing.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
  }
  ~PassTurn() {
    if (taken_) gate_.passing.store(false, std::memory_order_release);
  }
  PassTurn(const PassTurn&) = delete;
  PassTurn& operator=(const PassTurn&) = delete;
  bool taken() const { return taken_; }

 private:
  FolderGate& gate_;
  bool taken_ = false;
};

// The files a recording leaves beside its record while it is written, or without one after a failure or a crash.
constexpr std::string_view kLeftoverSuffixes[] = {".bin", ".bin.tmp", ".json.tmp"};

// The request id of a leftover file's name; empty for any other name.
std::string_view leftover_rid(std::string_view name) {
  const std::string_view rid = name.substr(0, std::min<std::size_t>(name.size(), 32));
  if (!is_rid(rid)) return {};
  const std::string_view suffix = name.substr(rid.size());
  return std::find(std::begin(kLeftoverSuffixes), std::end(kLeftoverSuffixes), suffix) != std::end(kLeftoverSuffixes)
             ? rid
             : std::string_view();
}

// When a file was last written, in ms since the epoch; none when it cannot be told.
std::optional<std::int64_t> modified_ms(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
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
    : dir_(std::move(dir)), wire_(std::move(wire)), gate_(voice_outbox::gate_for(dir_)) {}

// ---- files

fs::path PrincipalVoiceOutbox::payload_file(std::string_view rid) const { return dir_ / (std::string(rid) + ".bin"); }

fs::path PrincipalVoiceOutbox::record_file(std::string_view rid) const { return dir_ / (std::string(rid) + ".json"); }

void PrincipalVoiceOutbox::save(const VoiceSend& record) const {
  std::string text;
  try {
    text = vesk::kit::json::to_text(record);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  app::write_atomic(record_file(record.rid), text);
}

void PrincipalVoiceOutbox::store(const VoiceSend& record) const {
  std::lock_guard lock{gate_->files};
  std::error_code ec;
  if (!fs::exists(record_file(record.rid), ec)) return;
  try {
    save(record);
  } catch (const KestrinError&) {
    // the record keeps what it had
  }
}

void PrincipalVoiceOutbox::remove(std::string_view rid) const {
  std::error_code ec;
  fs::remove(payload_file(rid), ec);
  fs::remove(record_file(rid), ec);
}

void PrincipalVoiceOutbox::forget(std::string_view rid) const {
  std::lock_guard lock{gate_->files};
  remove(rid);
}

void PrincipalVoiceOutbox::remove_unrecorded(std::string_view rid) const {
  std::error_code ec;
  for (const std::string_view suffix : voice_outbox::kLeftoverSuffixes) {
    fs::remove(dir_ / (std::string(rid) + std::string(suffix)), ec);
  }
}

void PrincipalVoiceOutbox::sweep(std::int64_t now_ms) const {
  std::error_code ec;
  fs::directory_iterator entries(dir_, ec);
  std::vector<fs::path> stale;
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    const std::string_view rid = voice_outbox::leftover_rid(name);
    if (rid.empty()) continue;
    // Only what no record names, and only for sure: a record that fails to be looked at keeps its files.
    struct stat record {};
    if (::lstat(record_file(rid).c_str(), &record) == 0 || errno != ENOENT) continue;
    const auto modified = voice_outbox::modified_ms(entries->path());
    if (modified && voice_outbox::more_than_since(now_ms, *modified, voice_outbox::kLeftoverAgeMs)) {
      stale.push_back(entries->path());
    }
  }
  for (const fs::path& path : stale) fs::remove(path, ec);
}

std::vector<VoiceSend> PrincipalVoiceOutbox::read_all() const {
  std::vector<VoiceSend> records;
  std::error_code ec;
  fs::directory_iterator entries(dir_, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string file_name = vesk::kit::utf8::lossy(entries->path().filename().string());
    if (!file_name.ends_with(voice_outbox::kRecordSuffix)) continue;
    const std::string_view name = std::string_view(file_name).substr(0, file_name.size() - 5);
    if (!voice_outbox::is_rid(name)) continue;
    if (auto record = read_one(name)) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), [](const VoiceSend& a, const VoiceSend& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.rid < b.rid;
  });
  return records;
}

std::optional<VoiceSend> PrincipalVoiceOutbox::read_one(std::string_view rid) const {
  const auto file = vesk::kit::read_file(record_file(rid));
  if (!file.ok()) return std::nullopt;
  return voice_outbox::read_record(file.bytes, rid);
}

template <class Change>
void PrincipalVoiceOutbox::edit(std::string_view rid, Change change) const {
  if (!voice_outbox::is_rid(rid)) return;
  std::lock_guard lock{gate_->files};
  auto record = read_one(rid);
  if (!record) return;
  change(*record);
  try {
    save(*record);
  } catch (const KestrinError&) {
    // reported nowhere: the shell's call reports nothing
  }
}

std::uint32_t PrincipalVoiceOutbox::remaining() const {
  std::lock_guard lock{gate_->files};
  const auto records = read_all();
  const auto live = std::count_if(records.begin(), records.end(), [](const VoiceSend& r) { return !r.dead; });
  return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(live, std::numeric_limits<std::uint32_t>::max()));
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
  {
    std::lock_guard lock{gate_->files};
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw KestrinError{KestrinError::Io{dir_.string() + ": " + ec.message()}};
    try {
      // The payload lies flushed under its own name before any record names it: after a power cut a record whose
      // payload is empty or short would be uploaded and delivered, and the recording lost.
      app::write_atomic(payload_file(record.rid),
                        {reinterpret_cast<const char*>(sealed.payload.data()), sealed.payload.size()});
      save(record);
    } catch (const KestrinError&) {
      remove_unrecorded(record.rid);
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
  std::lock_guard lock{gate_->files};
  auto kept = read_one(record.rid);
  if (!kept || kept->upload_url || kept->public_url || kept->uploaded) return record;
  kept->upload_url = std::move(slot.upload_url);
  kept->public_url = std::move(slot.public_url);
  try {
    save(*kept);
  } catch (const KestrinError&) {
    std::error_code ec;
    fs::remove(record_file(record.rid).string() + ".tmp", ec);  // the record stays as first saved
    throw;
  }
  return *kept;
}

std::vector<VoiceSend> PrincipalVoiceOutbox::pending() const {
  std::lock_guard lock{gate_->files};
  return read_all();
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
  edit(rid, [&](VoiceSend& record) { record.background_upload_at = now_ms; });
}

void PrincipalVoiceOutbox::upload_finished(const std::string& rid, std::uint16_t status) const {
  edit(rid, [&](VoiceSend& record) {
    record.background_upload_at.reset();
    if (status >= 200 && status <= 299) {
      record.uploaded = true;
      record.upload_url.reset();
    } else if (status >= 400 && status <= 499) {
      record.upload_url.reset();
    }
  });
}

// ---- the delivery pass

VoiceFlush PrincipalVoiceOutbox::flush(std::int64_t now_ms) const {
  const voice_outbox::PassTurn turn(*gate_);
  if (!turn.taken()) return VoiceFlush{{}, remaining()};
  std::vector<VoiceSend> records;
  {
    std::lock_guard lock{gate_->files};
    sweep(now_ms);
    records = read_all();
  }
  std::vector<VoiceSendOutcome> outcomes;
  for (VoiceSend& record : records) {
    if (record.dead) continue;
    if (!apply(record, attempt(record, now_ms), outcomes)) break;
  }
  return VoiceFlush{std::move(outcomes), remaining()};
}

SendVerdict PrincipalVoiceOutbox::attempt(VoiceSend& record, std::int64_t now_ms) const {
  if (voice_outbox::more_than_since(now_ms, record.created_at, voice_outbox::kMaxAgeMs)) {
    return {SendVerdict::Dead{voice_outbox::kTooOldWords}};
  }
  if (!record.uploaded) {
    if (record.background_upload_at &&
        !voice_outbox::more_than_since(now_ms, *record.background_upload_at, voice_outbox::kBackgroundGraceMs - 1)) {
      return {SendVerdict::Wait{}};
    }
    const fs::path payload_path = payload_file(record.rid);
    const vesk::kit::FileRead payload = vesk::kit::read_file(payload_path);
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

bool PrincipalVoiceOutbox::apply(VoiceSend& record, SendVerdict verdict,
                                 std::vector<VoiceSendOutcome>& outcomes) const {
  if (auto* delivered = std::get_if<SendVerdict::Delivered>(&verdict.value)) {
    forget(record.rid);
    outcomes.emplace_back(
        VoiceSendOutcome::Delivered{record.rid, std::move(delivered->session), !record.session.has_value()});
    return true;
  }
  if (std::holds_alternative<SendVerdict::NothingHeard>(verdict.value)) {
    forget(record.rid);
    outcomes.emplace_back(VoiceSendOutcome::NothingHeard{record.rid, record.session});
    return true;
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
