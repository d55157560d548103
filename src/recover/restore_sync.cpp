/*
 * Runs one synchronisation pass for a host: refresh the restore image, refresh the Arm64 one too
 * if the host wants it, then report which image is held. The refreshes go through one shared
 * download, which may turn a caller away. Only the first refresh's line is returned; later results
 * reach the host through its log. Ordinary failures become text, while a forced unwind is rethrown
 * at each catch-all, because glibc aborts the process when thread cancellation is swallowed.
 */
#include "src/recover/restore_sync.h"

#include <exception>
#include <mutex>

#include "kit/crypto/uuid.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "src/api/instance.h"

namespace kestrin::recover {

namespace restore_image_sync_pass {

namespace {

std::string label(ImageArch arch) { return arch == ImageArch::Arm64 ? "Mac VM restore image" : "restore image"; }

std::string busy_line(ImageArch arch) { return label(arch) + ": a download is already running"; }

// Rethrows the exception being handled to find its type, so it may only be called from inside a
// catch block; elsewhere the bare throw would terminate the process.
std::string failure_text() {
  try {
    throw;
  } catch (const RecoverError& e) {
    return e.display();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return "unexpected failure";
  }
}

// One refresh through the shared download; its line, or the busy line when turned away.
std::string refresh_line(RestoreImageDownload& download, const std::string& storage_dir,
                         const std::optional<std::string>& pubkey, const std::string& base,
                         const std::string& verify_key, ImageArch arch, ImageJobSink* jobs, bool& turned_away) {
  try {
    const auto result = download.run_arch(storage_dir, pubkey, base, verify_key, arch, jobs);
    turned_away = !result;
    return result ? line_of(arch, *result) : busy_line(arch);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {  // the job record failed: the run has ended Failed
    // A failure is not a refusal, so run_with still logs this line and carries on to the report.
    turned_away = false;
    return label(arch) + " not refreshed: " + failure_text();
  }
}

}  // namespace

std::string line_of(ImageArch arch, const RestoreImageDownload::Result& result) {
  if (const auto* outcome = std::get_if<RefreshOutcome>(&result)) {
    if (const auto* same = std::get_if<RefreshOutcome::Unchanged>(&outcome->value)) {
      return label(arch) + " " + same->pointer.version + " already held";
    }
    return label(arch) + " " + std::get<RefreshOutcome::Updated>(outcome->value).pointer.version +
           " downloaded and verified";
  }
  const RecoverError& error = std::get<RecoverError>(result);
  const bool awaiting = std::holds_alternative<RecoverError::AwaitingCosign>(error.value);
  // An unreachable feed is softened for Arm64 only; for the other architecture the same error
  // falls through to the final "not refreshed" line.
  if (arch == ImageArch::Arm64 && (awaiting || std::holds_alternative<RecoverError::Unreachable>(error.value))) {
    return "Mac VM restore image: nothing new yet (" + error.display() + ")";
  }
  if (arch != ImageArch::Arm64 && awaiting) {
    return "restore image: waiting for Orik's co-signature, keeping the held copy";
  }
  return label(arch) + " not refreshed: " + error.display();
}

// Made once per install: callers at once all take the id the first of them made, decided under the key's rule (the
// shell's store is never called under a lock of the library).
std::string device_id(KeyValueStore& prefs) {
  std::string id;
  // The callback offers a new id only when the key has no value, and sets the captured id either
  // way. A stored empty string counts as a value and is returned as it is.
  kv_key_rule("device_id").apply(prefs, "device_id", [&](const std::optional<std::string>& value) {
    id = value ? *value : vesk::kit::uuid_v4();
    return value ? std::nullopt : std::optional<std::string>(id);
  });
  return id;
}

std::string run_with(RestoreSyncHost& host, RestoreImageDownload& download, const std::string& base,
                     const std::string& verify_key) {
  std::string storage_dir;
  std::optional<std::string> pubkey;
  std::shared_ptr<ImageJobSink> jobs;
  try {
    storage_dir = host.storage_dir();
    pubkey = host.identity_pubkey();
    // Null when the host offers no sink. This shared pointer keeps the sink alive while both
    // refreshes use it through a raw pointer.
    jobs = host.jobs().value_or(nullptr);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return "restore image not refreshed: " + failure_text();
  }
  // A host whose log throws must not stop the pass, so the error is dropped.
  const auto log = [&](const std::string& line) {
    try {
      host.log(kTag, line);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  };
  const ImageArch arch = restore_image::arch_of(base);
  bool turned_away = false;
  const std::string line =
      refresh_line(download, storage_dir, pubkey, base, verify_key, arch, jobs.get(), turned_away);
  // Being turned away ends the pass here: nothing is logged, and neither the Arm64 refresh nor the
  // report runs.
  if (turned_away) return line;
  log(line);

  // Stays false if the host throws, so the Arm64 refresh is then skipped.
  bool mac = false;
  try {
    mac = host.mac_vm_restore();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  if (mac) {
    bool arm_turned_away = false;
    log(refresh_line(download, storage_dir, pubkey, restore_image::base(ImageArch::Arm64), verify_key,
                     ImageArch::Arm64, jobs.get(), arm_turned_away));
  }

  // Reads the held copy afresh instead of using the refresh result, so the report is also
  // attempted after a failed refresh. It covers Amd64 whatever base was given; with nothing held,
  // hash and version are both sent empty.
  if (pubkey) {
    try {
      const auto held = restore_image::held(storage_dir, pubkey, verify_key, ImageArch::Amd64);
      const std::string name(vesk::kit::unicode::first_chars(host.device_description(), 120));
      const auto prefs = host.prefs();
      const std::string id = device_id(*prefs);
      const std::string platform = host.client_name();
      host.report_restore_image(id, name, platform, held ? std::optional(held->sha256) : std::nullopt,
                                held ? std::optional(held->version) : std::nullopt);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failed report is only logged; the returned line still describes the first refresh.
      log("report skipped: " + failure_text());
    }
  }
  return line;
}

}  // namespace restore_image_sync_pass

std::string restore_image_sync(std::shared_ptr<RestoreSyncHost> host) {
  return restore_image_sync_pass::run_with(*host, *RestoreImageDownload::shared(),
                                           restore_image::base(ImageArch::Amd64), instance_dr_key());
}

std::string restore_device_id(std::shared_ptr<KeyValueStore> prefs) {
  return restore_image_sync_pass::device_id(*prefs);
}

}  // namespace kestrin::recover
