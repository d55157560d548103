#include "src/recover/installer_offer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "kit/crypto/uuid.h"
#include "kit/files/folder.h"
#include "kit/files/posix_file.h"
#include "kit/process/thread_end.h"
#include "kit/text/media_host.h"
#include "kit/process/threads.h"
#include "src/api/instance.h"
#include "src/recover/installer_cache.h"
#include "src/recover/recover_error.h"
#include "src/recover/restore_image_files.h"

namespace kestrin::recover {
namespace installer_offer {
namespace {

namespace fs = std::filesystem;
using restore_image::files::Fd;
using restore_image::files::flush_path;
using restore_image::files::lossy_path;
using vesk::kit::write_all;

constexpr std::int64_t kHeadroom = 1'000'000;
constexpr std::size_t kPiece = 65'536;

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Copies `src` to `dst`, flushes it and drops its cached pages so that its read-back reads the medium;
// the error of the first step that failed.
std::error_code copy_flushed(const fs::path& src, const fs::path& dst) {
  const auto failed = [] { return std::error_code(errno, std::generic_category()); };
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return failed();
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return failed();
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    if (!write_all(out.get(), {reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(n)})) {
      return failed();
    }
  }
  if (::fsync(out.get()) != 0) return failed();
  (void)::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
  return {};
}

std::string system_text(const std::error_code& ec) { return std::strerror(ec.value()); }

std::optional<std::string> digest_of(const fs::path& path) {
  try {
    return sha256_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Moves the checked copy to its name without replacing anything there: a file that appeared meanwhile (another
// copy onto the same volume) is kept, and counts as copied when it holds the same installer. Volumes whose file
// system cannot refuse to replace get a plain rename after the check `place` made.
std::optional<std::string> move_into_place(const InstallerVolume& v, const Artefact& a, const fs::path& tmp,
                                           const fs::path& dst) {
  std::error_code ignored;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  const int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    std::error_code ec;
    fs::rename(tmp, dst, ec);
    if (!ec) return std::nullopt;
  }
  fs::remove(tmp, ignored);
  if (error == EEXIST) {
    if (digest_of(dst) == a.sha256) return std::nullopt;
    return a.name + " is already on " + v.name + " with different contents, so it was left alone. Nothing was replaced.";
  }
  return "Could not finish " + a.name + " on " + v.name + ".";
}

// One installer into the folder; none when it counts as copied, else the failure line.
std::optional<std::string> place(const InstallerVolume& v, const Artefact& a, const fs::path& cache,
                                 const fs::path& folder) {
  const fs::path src = cache / a.name;
  const fs::path dst = folder / a.name;
  if (something_at(dst)) {
    if (digest_of(dst) == a.sha256) return std::nullopt;
    return a.name + " is already on " + v.name + " with different contents, so it was left alone. Nothing was replaced.";
  }
  // A working name of this copy's own: another copy onto the same volume at once (another process, or a second
  // offerer) never writes into it, truncates it or removes it.
  const fs::path tmp = folder / ("." + a.name + ".part-" + vesk::kit::uuid_v4());
  std::error_code ignored;
  if (const std::error_code ec = copy_flushed(src, tmp)) {
    fs::remove(tmp, ignored);
    return "Could not write to " + v.name + ": " + system_text(ec) + ". Nothing was replaced.";
  }
  if (digest_of(tmp) != a.sha256) {
    fs::remove(tmp, ignored);
    return "The copy of " + a.name + " did not read back the same, so it was removed. Try again, or use another drive.";
  }
  if (std::optional<std::string> failure = move_into_place(v, a, tmp, dst)) return failure;
  // Copied means on the volume: its name flushed into the folder, or the copy is not counted.
  if (flush_path(folder) != 0) return "Could not finish " + a.name + " on " + v.name + ".";
  return std::nullopt;
}

// The list is written whole under a working name of this run's own and then put in place without replacing one
// that is there: a write that fails leaves no list a later copy would take as written.
void write_list(const fs::path& folder, const std::vector<Artefact>& ready, const fs::path& cache) {
  const fs::path path = folder / "installers.json";
  if (something_at(path)) return;
  const std::string text = installers_json(ready, cache);
  const fs::path tmp = folder / (".installers.json.part-" + vesk::kit::uuid_v4());
  const bool written = restore_image::files::write_flushed(
      tmp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::error_code ec;
  if (written && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) fs::rename(tmp, path, ec);
  }
  fs::remove(tmp, ec);
  // As a failed write of the list is, a list the volume did not flush is left to chance: each installer it names
  // was flushed into place before it, and a later copy writes the list again when it finds none.
  (void)flush_path(folder);
}

}  // namespace

bool skip(const InstallerVolume& v) {
  if (!v.writable) return true;
  for (const std::string_view label : {"ROZIDAR-BACKUP", "CIDATA", "VESKCFG"}) {
    if (v.name == label) return true;
  }
  const fs::path mount(v.mount);
  for (const std::string_view held : {kFolder, std::string_view("vesk/apps"), std::string_view("vesk-restore/apps")}) {
    if (something_at(mount / held)) return true;
  }
  return false;
}

std::string installers_json(const std::vector<Artefact>& ready, const fs::path& cache) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Artefact& a = ready[i];
    if (i > 0) out += ",\n";
    out += "  {\"app\":\"" + a.app + "\",\"file\":\"" + a.name + "\",\"sha256\":\"" + a.sha256 +
           "\",\"bytes\":" + std::to_string(len(cache / a.name)) + "}";
  }
  out += "\n]\n";
  return out;
}

std::variant<Copied, std::string> copy_into(const InstallerVolume& v, const std::vector<Artefact>& ready,
                                            const fs::path& cache) {
  if (ready.empty()) return std::string("There is nothing to copy yet.");
  if (v.free_bytes >= 0) {
    std::int64_t need = kHeadroom;
    for (const Artefact& a : ready) need += std::min(len(cache / a.name), INT64_MAX - need);  // saturates
    if (v.free_bytes < need) {
      return v.name + " has " + std::to_string(v.free_bytes / 1'000'000) + " MB free; the installers need " +
             std::to_string(need / 1'000'000) + " MB.";
    }
  }
  const fs::path folder = fs::path(v.mount) / kFolder;
  // A folder another copy made meanwhile is as good as this one's own.
  std::error_code type_ec;
  const auto refused = [&] { return v.name + " would not let VESK Kestrin write to it. Nothing was copied."; };
  if (!something_at(folder)) {
    if (::mkdir(folder.c_str(), 0777) == 0) {
      // Its name flushed into the volume's top folder before anything is copied into it.
      if (flush_path(folder.parent_path()) != 0) return refused();
    } else if (!(errno == EEXIST && fs::is_directory(folder, type_ec))) {
      return refused();
    }
  }
  Copied copied{lossy_path(folder), {}};
  for (const Artefact& a : ready) {
    if (std::optional<std::string> failure = place(v, a, cache, folder)) return *failure;
    copied.files.push_back(a.name);
  }
  write_list(folder, ready, cache);
  return copied;
}

std::string could_not_get_both() {
  return "VESK Kestrin could not get both installers from " + std::string(vesk::kit::media_host) +
         " just now. Check the internet connection and try again.";
}

}  // namespace installer_offer

namespace {

namespace fs = std::filesystem;
using vesk::kit::ffi::Ref;

constexpr int kSleepsPerLook = 200;
constexpr auto kSleep = std::chrono::milliseconds(50);

const InstallerVolume* volume_of(const OfferState& state) {
  return std::visit(
      [](const auto& s) -> const InstallerVolume* {
        if constexpr (requires { s.volume; }) {
          return &s.volume;
        } else {
          return nullptr;
        }
      },
      state.value);
}

std::vector<std::string> split_dismissed(const std::string& joined) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= joined.size();) {
    const std::size_t comma = std::min(joined.find(',', at), joined.size());
    if (comma > at) out.push_back(joined.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

}  // namespace

bool installer_skip(InstallerVolume v) { return installer_offer::skip(v); }

InstallerOfferer::InstallerOfferer(std::shared_ptr<InstallerHost> host, std::shared_ptr<KeyValueStore> prefs,
                                   fs::path cache, Prepare prepare,
                                   std::optional<std::shared_ptr<OfferNotify>> notify, Hooks hooks)
    : host_(std::move(host)),
      prefs_(std::move(prefs)),
      cache_(vesk::kit::absolute_now(cache)),
      prepare_(std::move(prepare)),
      notify_(std::move(notify)),
      hooks_(std::move(hooks)) {}

Ref<InstallerOfferer> InstallerOfferer::create(std::shared_ptr<InstallerHost> host,
                                               std::shared_ptr<KeyValueStore> prefs, std::string storage_dir,
                                               std::optional<std::shared_ptr<OfferNotify>> notify) {
  Prepare prepare = [](const fs::path& cache) {
    // The current instance is read at each copy, so a change of instance takes effect at the next one.
    const std::shared_ptr<const InstanceManifest> instance = instance::current_instance_arc();
    return installer_offer::prepare(cache, instance->installers_base, [](const std::string&) {});
  };
  return with(std::move(host), std::move(prefs), fs::path(storage_dir) / "installers", std::move(prepare),
              std::move(notify));
}

Ref<InstallerOfferer> InstallerOfferer::with(std::shared_ptr<InstallerHost> host,
                                             std::shared_ptr<KeyValueStore> prefs, fs::path cache, Prepare prepare,
                                             std::optional<std::shared_ptr<OfferNotify>> notify, Hooks hooks) {
  return Ref<InstallerOfferer>::adopt(new InstallerOfferer(std::move(host), std::move(prefs), std::move(cache),
                                                           std::move(prepare), std::move(notify), std::move(hooks)));
}

Ref<InstallerOfferer> InstallerOfferer::self() {
  retain();
  return Ref<InstallerOfferer>::adopt(this);
}

void InstallerOfferer::start() {
  if (started_.exchange(true)) return;
  vesk::kit::start_thread([self = self()] { self->watch(); }).detach();
}

void InstallerOfferer::stop() { stopped_ = true; }

void InstallerOfferer::watch() {
  while (!stopped_) {
    try {
      tick();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The watcher outlives every failure of a look; the next one tries again.
    }
    for (int i = 0; i < kSleepsPerLook && !stopped_; ++i) std::this_thread::sleep_for(kSleep);
  }
}

std::vector<InstallerVolume> InstallerOfferer::listed() {
  try {
    return host_->volumes();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return {};  // a failing host counts as no volumes
  }
}

std::vector<std::string> InstallerOfferer::dismissed() {
  return split_dismissed(prefs_->get_string(std::string(installer_offer::kNotNowKey)).value_or(""));
}

std::vector<std::string> InstallerOfferer::dismissed_or_none() {
  try {
    return dismissed();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return {};  // a store that cannot be read dismisses nothing this time
  }
}

std::optional<InstallerVolume> InstallerOfferer::first_eligible(const std::vector<InstallerVolume>& volumes,
                                                                const std::vector<std::string>& dismissed) {
  for (const InstallerVolume& v : volumes) {
    if (std::find(dismissed.begin(), dismissed.end(), v.uuid) != dismissed.end()) continue;
    if (hooks_.before_skip) hooks_.before_skip(v);
    if (!installer_offer::skip(v)) return v;
  }
  return std::nullopt;
}

void InstallerOfferer::tick() {
  if (std::holds_alternative<OfferState::Copying>(state().value)) return;
  const std::vector<InstallerVolume> volumes = listed();
  const std::vector<std::string> gone_by = dismissed_or_none();
  // The file-system checks run before the lock, so that a hung volume never holds up `state`.
  const std::optional<InstallerVolume> eligible = first_eligible(volumes, gone_by);
  std::lock_guard guard(lock_);
  if (std::holds_alternative<OfferState::Copying>(state_.value)) return;
  if (std::holds_alternative<OfferState::Done>(state_.value) ||
      std::holds_alternative<OfferState::Failed>(state_.value)) {
    const std::string& uuid = volume_of(state_)->uuid;
    const bool still = std::any_of(volumes.begin(), volumes.end(), [&](const auto& v) { return v.uuid == uuid; });
    if (!still) state_ = OfferState::Idle{};
    return;
  }
  state_ = eligible ? OfferState(OfferState::Offered{*eligible}) : OfferState(OfferState::Idle{});
}

OfferState InstallerOfferer::state() {
  std::lock_guard guard(lock_);
  return state_;
}

void InstallerOfferer::copy() {
  std::lock_guard guard(lock_);
  const auto* offered = std::get_if<OfferState::Offered>(&state_.value);
  if (offered == nullptr) return;
  InstallerVolume v = offered->volume;
  state_ = OfferState::Copying{v};
  try {
    vesk::kit::start_thread([self = self(), v] { self->run_copy(v); }).detach();
  } catch (const std::system_error& e) {
    state_ = OfferState::Failed{std::move(v), e.what()};
  }
}

void InstallerOfferer::run_copy(const InstallerVolume& v) {
  OfferState result;
  try {
    result = copy_result(v);
  } catch (const std::exception& e) {
    result = OfferState::Failed{v, e.what()};
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    result = OfferState::Failed{v, "The copy stopped unexpectedly. Try again, or use another drive."};
  }
  std::lock_guard guard(lock_);
  state_ = std::move(result);
}

OfferState InstallerOfferer::copy_result(const InstallerVolume& v) {
  const std::vector<Artefact> ready = prepare_(cache_);
  if (ready.size() < 2) return OfferState::Failed{v, installer_offer::could_not_get_both()};
  auto copied = installer_offer::copy_into(v, ready, cache_);
  if (auto* failure = std::get_if<std::string>(&copied)) return OfferState::Failed{v, std::move(*failure)};
  if (notify_) {
    try {
      (*notify_)->notify("Installers copied", "VESK Kestrin installers are on " + v.name + ".");
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failing notification leaves the copy done.
    }
  }
  return OfferState::Done{v, std::move(std::get<installer_offer::Copied>(copied).files)};
}

// The volume is added to the list under the key's rule, so that two offerers on one store lose neither's volume;
// the shell's store is read before and written after, with no lock held.
void InstallerOfferer::not_now() {
  std::string uuid;
  {
    std::lock_guard guard(lock_);
    if (std::holds_alternative<OfferState::Idle>(state_.value) ||
        std::holds_alternative<OfferState::Copying>(state_.value)) {
      return;
    }
    uuid = volume_of(state_)->uuid;
  }
  try {
    dismissed();  // a list that cannot be read is not written over
    recover::kv_key_rule(installer_offer::kNotNowKey)
        .apply(*prefs_, std::string(installer_offer::kNotNowKey), [&](const std::optional<std::string>& value) {
          std::vector<std::string> list = split_dismissed(value.value_or(""));
          if (std::find(list.begin(), list.end(), uuid) == list.end()) list.push_back(uuid);
          return std::optional<std::string>(join(list));
        });
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Nothing is written over a list that could not be read; the card still goes away.
  }
  std::lock_guard guard(lock_);
  const InstallerVolume* offered = volume_of(state_);
  if (offered && offered->uuid == uuid && !std::holds_alternative<OfferState::Copying>(state_.value)) {
    state_ = OfferState::Idle{};
  }
}

}  // namespace kestrin::recover
