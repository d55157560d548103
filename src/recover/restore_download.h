// The process's one restore image download: it lets one refresh run at a time across every
// architecture, keeps each architecture's state and the last result, and mirrors the run
// into the shell's durable job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kit/ffi/object.h"
#include "src/recover/restore_download.api.h"
#include "src/recover/restore_refresh.h"

namespace kestrin::recover {

namespace restore_image_download {

inline constexpr const char* kJobKind = "restore-image-download";

std::string title(ImageArch arch);
// The sum of the sizes of the entries in the architecture's partial folder; 0 when it cannot be listed.
std::int64_t kept_bytes(const std::filesystem::path& storage_dir, ImageArch arch);
JobLine job_progress(const RefreshProgress& p);
// The sink's end(done, line) for a result.
std::pair<bool, std::string> ending(const std::variant<RefreshOutcome, RecoverError>& result);
FetchVerdict fetch_verdict(const std::optional<RecoverError>& error, std::int32_t attempt, std::int32_t max_attempts);

}  // namespace restore_image_download

class RestoreImageDownload final : public vesk::kit::ffi::Object {
 public:
  using Result = std::variant<RefreshOutcome, RecoverError>;
  // What runs one refresh; the real one is `restore_image::refresh_arch`.
  using RefreshFn = std::function<RefreshOutcome(const std::filesystem::path& storage_dir,
                                                 const std::optional<std::string>& pubkey, const std::string& base,
                                                 const std::string& verify_key, ImageArch arch,
                                                 const restore_image::Progress& progress)>;

  static vesk::kit::ffi::Ref<RestoreImageDownload> shared();
  // A download of its own over another refresh, for tests.
  explicit RestoreImageDownload(RefreshFn refresh);

  std::optional<DownloadResult> run(std::string storage_dir, std::optional<std::string> pubkey, ImageArch arch,
                                    std::optional<std::shared_ptr<ImageJobSink>> jobs);
  // None when turned away. A failing sink call ends the run Failed and is rethrown.
  std::optional<Result> run_arch(const std::string& storage_dir, const std::optional<std::string>& pubkey,
                                 const std::string& base, const std::string& verify_key, ImageArch arch,
                                 ImageJobSink* jobs);
  DownloadState state();
  DownloadState arm_state();
  DownloadState full_state();
  bool running();
  DownloadResult await_result();

 private:
  struct Cell {
    std::mutex lock;
    DownloadState state;
  };
  Cell& cell(ImageArch arch);
  void set(ImageArch arch, DownloadState state);
  DownloadState get(ImageArch arch);
  void finish(ImageArch arch, const std::string& storage_dir, const Result& result);

  const RefreshFn refresh_;
  std::mutex run_lock_;
  // Set while a run holds the run lock, from after taking it to before releasing it.
  std::mutex flag_lock_;
  std::condition_variable flag_changed_;
  bool running_ = false;
  Cell cells_[3];
  std::mutex result_lock_;
  std::optional<Result> last_;
};

std::optional<DownloadResult> to_download_result(const std::optional<RestoreImageDownload::Result>& result);

JobLine restore_download_job_progress(RefreshProgress p);
FetchVerdict restore_fetch_verdict(std::optional<RecoverError> error, std::int32_t attempt, std::int32_t max_attempts);

}  // namespace kestrin::recover
