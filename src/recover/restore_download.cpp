/*
 * Runs one restore image refresh at a time and publishes what happens to it. A run takes the
 * process's run lock and then the cache folder's refresh lock, passes each progress step to the
 * job sink and to the architecture's state, and turns the ending into a result. State, result and
 * running flag have locks of their own, so readers need not wait for the refresh. The result is
 * stored before the flag falls, which is what await_result relies on.
 */
#include "src/recover/restore_download.h"

#include <exception>
#include <system_error>

#include "kit/files/folder.h"
#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"
#include "src/api/instance.h"
#include "src/recover/refresh_lock.h"

namespace kestrin::recover {

namespace fs = std::filesystem;

namespace restore_image_download {

std::string title(ImageArch arch) {
  switch (arch) {
    case ImageArch::Arm64:
      return "Downloading the Mac VM restore image";
    case ImageArch::Amd64Full:
      return "Downloading the full-size restore image";
    case ImageArch::Amd64:
      break;
  }
  return "Downloading the restore image";
}

// Entries whose size cannot be read are left out of the sum, while a failure of the listing itself
// ends the loop with what was added so far.
std::int64_t kept_bytes(const fs::path& storage_dir, ImageArch arch) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(restore_image::cache_dir(storage_dir, arch) / "partial", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // Compared before adding, so the sum cannot pass INT64_MAX; a size that would take it there is
    // skipped.
    if (!size_ec && size <= static_cast<std::uintmax_t>(INT64_MAX - total)) total += static_cast<std::int64_t>(size);
  }
  return total;
}

namespace {

// Decimal megabytes, rounded down: 1,999,999 bytes read as 1.
std::string mb(std::int64_t bytes) { return std::to_string(bytes / 1'000'000); }

// done / total, none for a total that is not above 0, kept within 0 to 1.
std::optional<float> fraction(std::int64_t done, std::int64_t total) {
  if (total <= 0) return std::nullopt;
  const float f = static_cast<float>(done) / static_cast<float>(total);
  return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

}  // namespace

JobLine job_progress(const RefreshProgress& p) {
  using P = RefreshProgress;
  return std::visit(
      [](const auto& step) -> JobLine {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, P::Checking>) {
          return {std::nullopt, "Checking for a new image\u2026"};
        } else if constexpr (std::is_same_v<T, P::Downloading>) {
          // With 52,400,000 of 1,048,000,000 bytes done this gives 0.05 and "52 of 1048 MB".
          return {fraction(step.done, step.total), mb(step.done) + " of " + mb(step.total) + " MB"};
        } else if constexpr (std::is_same_v<T, P::Retrying>) {
          return {fraction(step.done, step.total), "Connection dropped, resuming in " + std::to_string(step.in_secs) +
                                                       " s (" + mb(step.done) + " MB kept)"};
        } else {
          return {fraction(step.done, step.total), "Checking the download against its signature\u2026"};
        }
      },
      p.value);
}

std::pair<bool, std::string> ending(const std::variant<RefreshOutcome, RecoverError>& result) {
  if (const auto* outcome = std::get_if<RefreshOutcome>(&result)) {
    if (const auto* same = std::get_if<RefreshOutcome::Unchanged>(&outcome->value)) {
      return {true, "Up to date: image " + same->pointer.version + "."};
    }
    return {true, "Downloaded and checked: image " + std::get<RefreshOutcome::Updated>(outcome->value).pointer.version +
                      "."};
  }
  const RecoverError& error = std::get<RecoverError>(result);
  if (std::holds_alternative<RecoverError::AwaitingCosign>(error.value)) {
    // Awaiting the co-signature travels as an error but closes the job as done, in line with
    // fetch_verdict, which calls it Ok.
    return {true, "A new image is waiting for your co-signature; the held one stays."};
  }
  return {false, error.display()};
}

FetchVerdict fetch_verdict(const std::optional<RecoverError>& error, std::int32_t attempt, std::int32_t max_attempts) {
  if (!error || std::holds_alternative<RecoverError::AwaitingCosign>(error->value)) return FetchVerdict::Ok;
  if (std::holds_alternative<RecoverError::Unreachable>(error->value)) {
    // With max_attempts 3, attempts 1 and 2 give Retry and attempt 3 gives Failed. Errors other
    // than Unreachable are not retried, whatever the attempt.
    return attempt < max_attempts ? FetchVerdict::Retry : FetchVerdict::Failed;
  }
  return FetchVerdict::Failed;
}

}  // namespace restore_image_download

vesk::kit::ffi::Ref<RestoreImageDownload> RestoreImageDownload::shared() {
  using Kept = vesk::kit::ffi::Ref<RestoreImageDownload>;
  // Built on the first call and kept for the life of the process; callers get a reference to the
  // same object, so they share its run lock and states.
  static const Kept& one = *vesk::kit::make_lasting<Kept>(vesk::kit::ffi::make_ref<RestoreImageDownload>(
      [](const fs::path& storage_dir, const std::optional<std::string>& pubkey, const std::string& base,
         const std::string& verify_key, ImageArch arch, const restore_image::Progress& progress) {
        return restore_image::refresh_arch(storage_dir, pubkey, base, verify_key, arch, progress);
      }));
  return one;
}

RestoreImageDownload::RestoreImageDownload(RefreshFn refresh) : refresh_(std::move(refresh)) {}

std::optional<DownloadResult> RestoreImageDownload::run(std::string storage_dir, std::optional<std::string> pubkey,
                                                        ImageArch arch,
                                                        std::optional<std::shared_ptr<ImageJobSink>> jobs) {
  // An absent option and a null pointer both mean a run without a job.
  ImageJobSink* sink = jobs && *jobs ? jobs->get() : nullptr;
  return to_download_result(
      run_arch(storage_dir, pubkey, restore_image::base(arch), instance_dr_key(), arch, sink));
}

std::optional<RestoreImageDownload::Result> RestoreImageDownload::run_arch(const std::string& storage_folder,
                                                                           const std::optional<std::string>& pubkey,
                                                                           const std::string& base,
                                                                           const std::string& verify_key,
                                                                           ImageArch arch, ImageJobSink* jobs) {
  // Does not wait: a second caller gets none at once, whichever architecture it asks for.
  std::unique_lock run(run_lock_, std::try_to_lock);
  if (!run.owns_lock()) return std::nullopt;
  // The folder as it stands at the call: a chdir during the run never sends a step of it elsewhere.
  const std::string storage_dir = vesk::kit::absolute_now(storage_folder).string();
  // A refresh of another process on the same cache folder turns this one away as a second run here does. The
  // cache folder is made for its lock only inside a storage folder that is there.
  const fs::path cache = restore_image::cache_dir(storage_dir, arch);
  std::error_code ec;
  const auto refresh_lock = fs::is_directory(storage_dir, ec) ? restore_image::RefreshLock::try_take(cache)
                                                              : restore_image::RefreshLock::try_take_existing(cache);
  if (!refresh_lock) return std::nullopt;
  {
    // Set only once both locks are held, so a call that was turned away changes neither the flag
    // nor a state.
    std::lock_guard hold(flag_lock_);
    running_ = true;
  }
  set(arch, DownloadState::Busy{RefreshProgress{RefreshProgress::Checking{}}});
  std::optional<Result> result;
  std::exception_ptr sink_failure;
  try {
    if (jobs) jobs->begin(restore_image_download::kJobKind, restore_image_download::title(arch));
    // The job hears of a step before the state shows it. If the sink throws here, the exception
    // passes through the refresh and the state stays at the step before.
    const restore_image::Progress progress = [&](const RefreshProgress& p) {
      if (jobs) {
        const JobLine line = restore_image_download::job_progress(p);
        jobs->progress(line.fraction, line.line);
      }
      set(arch, DownloadState::Busy{p});
    };
    // This inner try turns the refresh's own errors into a result, so the job below still gets its
    // end call. Other exceptions go to the outer handlers.
    try {
      result = refresh_(storage_dir, pubkey, base, verify_key, arch, progress);
    } catch (const RecoverError& e) {
      result = e;
    } catch (const restore_image::RefreshBusy&) {
      // Another process made the storage folder and took the lock between this run's look and its refresh.
      result = RecoverError::failure("Another refresh of the restore image is running. Keep the copy you have.");
    }
    if (jobs) {
      auto [done, line] = restore_image_download::ending(*result);
      jobs->end(done, line);
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A failing sink call (or anything else unexpected) ends the run Failed, then surfaces.
    sink_failure = std::current_exception();
    std::string why = "The download stopped unexpectedly.";
    try {
      // Rethrown inside the handler only to find out its type: a std::exception supplies its own
      // text, anything else leaves the general sentence.
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    // An error the refresh had already reported is kept, even when the sink's end call is what
    // threw. A missing result or a success becomes a failure, because the run did not end whole.
    if (!result || std::holds_alternative<RefreshOutcome>(*result)) result = RecoverError::failure(why);
  }
  // Must come before the flag falls: a waiter in await_result wakes on the flag and then reads the
  // stored result.
  finish(arch, storage_dir, *result);
  {
    // Cleared while the run lock is still held; otherwise a new run could set the flag and have
    // this one clear it.
    std::lock_guard hold(flag_lock_);
    running_ = false;
  }
  flag_changed_.notify_all();
  run.unlock();
  // Surfaces only now, when the state, the result and the flag are settled and waiters have been
  // woken.
  if (sink_failure) std::rethrow_exception(sink_failure);
  return result;
}

void RestoreImageDownload::finish(ImageArch arch, const std::string& storage_dir, const Result& result) {
  if (const auto* outcome = std::get_if<RefreshOutcome>(&result)) {
    if (const auto* same = std::get_if<RefreshOutcome::Unchanged>(&outcome->value)) {
      set(arch, DownloadState::Done{same->pointer.version, false});
    } else {
      set(arch, DownloadState::Done{std::get<RefreshOutcome::Updated>(outcome->value).pointer.version, true});
    }
  } else {
    const RecoverError& error = std::get<RecoverError>(result);
    if (std::holds_alternative<RecoverError::AwaitingCosign>(error.value)) {
      set(arch, DownloadState::AwaitingCosign{});
    } else {
      set(arch, DownloadState::Failed{error.display(), restore_image_download::kept_bytes(storage_dir, arch)});
    }
  }
  std::lock_guard hold(result_lock_);
  last_ = result;
}

// Maps an architecture to its fixed slot: 0 for Amd64, 1 for Arm64, 2 for Amd64Full. set and get
// both go through here, so they agree on the slot and on its lock.
RestoreImageDownload::Cell& RestoreImageDownload::cell(ImageArch arch) {
  switch (arch) {
    case ImageArch::Arm64:
      return cells_[1];
    case ImageArch::Amd64Full:
      return cells_[2];
    case ImageArch::Amd64:
      break;
  }
  return cells_[0];
}

void RestoreImageDownload::set(ImageArch arch, DownloadState state) {
  Cell& c = cell(arch);
  std::lock_guard hold(c.lock);
  c.state = std::move(state);
}

DownloadState RestoreImageDownload::get(ImageArch arch) {
  Cell& c = cell(arch);
  std::lock_guard hold(c.lock);
  return c.state;
}

DownloadState RestoreImageDownload::state() { return get(ImageArch::Amd64); }
DownloadState RestoreImageDownload::arm_state() { return get(ImageArch::Arm64); }
DownloadState RestoreImageDownload::full_state() { return get(ImageArch::Amd64Full); }

bool RestoreImageDownload::running() {
  std::lock_guard hold(flag_lock_);
  return running_;
}

DownloadResult RestoreImageDownload::await_result() {
  {
    std::unique_lock hold(flag_lock_);
    // Returns at once when nothing is running; the answer is then the result of the last finished
    // run, of whichever architecture.
    flag_changed_.wait(hold, [this] { return !running_; });
  }
  std::lock_guard hold(result_lock_);
  // Reached when no run has finished in this object yet.
  if (!last_) return DownloadResult{std::nullopt, RecoverError::failure("The download ended without a result.")};
  return *to_download_result(last_);
}

// Exactly one of the two fields is set: the outcome on success, the error otherwise. None stays
// none, meaning the run was turned away.
std::optional<DownloadResult> to_download_result(const std::optional<RestoreImageDownload::Result>& result) {
  if (!result) return std::nullopt;
  if (const auto* outcome = std::get_if<RefreshOutcome>(&*result)) return DownloadResult{*outcome, std::nullopt};
  return DownloadResult{std::nullopt, std::get<RecoverError>(*result)};
}

JobLine restore_download_job_progress(RefreshProgress p) { return restore_image_download::job_progress(p); }

FetchVerdict restore_fetch_verdict(std::optional<RecoverError> error, std::int32_t attempt, std::int32_t max_attempts) {
  return restore_image_download::fetch_verdict(error, attempt, max_attempts);
}

}  // namespace kestrin::recover
