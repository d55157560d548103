// The background pass over the restore image feeds: refresh amd64 (and arm64 for the Mac's
// restore VM) through the process's one download, log a line for each, report the held image.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/recover/restore_download.h"
#include "src/recover/restore_sync.api.h"

namespace kestrin::recover {

std::string restore_image_sync(std::shared_ptr<RestoreSyncHost> host);
std::string restore_device_id(std::shared_ptr<KeyValueStore> prefs);

namespace restore_image_sync_pass {

inline constexpr const char* kTag = "VESK-RESTORE-IMAGE";

// The pass with a given download, amd64 feed base and verify key. Never throws.
std::string run_with(RestoreSyncHost& host, RestoreImageDownload& download, const std::string& base,
                     const std::string& verify_key);
// The log line of one architecture's refresh.
std::string line_of(ImageArch arch, const RestoreImageDownload::Result& result);
// The id kept under "device_id", made on first use.
std::string device_id(KeyValueStore& prefs);

}  // namespace restore_image_sync_pass
}  // namespace kestrin::recover
