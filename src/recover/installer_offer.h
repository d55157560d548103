// The installer offer: the watcher over the shell's removable volumes, the offer card's state, "not now", and
// the tap that gets both installers ready in the download cache and copies them into a folder on the volume.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/ffi/object.h"
#include "src/recover/installer_offer.api.h"
#include "src/recover/recover.api.h"

namespace kestrin::recover {

namespace installer_offer {

inline constexpr std::string_view kFolder = "VESK Kestrin installers";
inline constexpr std::string_view kNotNowKey = "installer_offer_not_now";

// Whether a volume is never offered: not writable, a reserved label, or already holding the apps.
bool skip(const InstallerVolume& v);

struct Copied {
  std::string folder;
  std::vector<std::string> files;
};
// Writes the ready installers from `cache` into the volume's installers folder: the folder and the file
// names, or the card's failure line.
std::variant<Copied, std::string> copy_into(const InstallerVolume& v, const std::vector<Artefact>& ready,
                                            const std::filesystem::path& cache);
// "installers.json" for the ready installers, with their sizes in `cache`.
std::string installers_json(const std::vector<Artefact>& ready, const std::filesystem::path& cache);
// The line shown when fewer than two installers are ready.
std::string could_not_get_both();

}  // namespace installer_offer

bool installer_skip(InstallerVolume v);

class InstallerOfferer final : public vesk::kit::ffi::Object {
 public:
  // Turns the cache folder into the installers ready in it, the Mac one first.
  using Prepare = std::function<std::vector<Artefact>(const std::filesystem::path& cache)>;
  // What a test may put between the steps.
  struct Hooks {
    // Called before each volume's `skip` check during a look.
    std::function<void(const InstallerVolume&)> before_skip;
  };

  static vesk::kit::ffi::Ref<InstallerOfferer> create(std::shared_ptr<InstallerHost> host,
                                                      std::shared_ptr<KeyValueStore> prefs, std::string storage_dir,
                                                      std::optional<std::shared_ptr<OfferNotify>> notify);
  static vesk::kit::ffi::Ref<InstallerOfferer> with(std::shared_ptr<InstallerHost> host,
                                                    std::shared_ptr<KeyValueStore> prefs,
                                                    std::filesystem::path cache, Prepare prepare,
                                                    std::optional<std::shared_ptr<OfferNotify>> notify,
                                                    Hooks hooks = {});

  void start();
  void stop();
  void tick();
  OfferState state();
  void copy();
  void not_now();
  // The dismissed volumes' UUIDs.
  std::vector<std::string> dismissed();
  // The dismissed UUIDs, or none dismissed when the store fails.
  std::vector<std::string> dismissed_or_none();

 private:
  InstallerOfferer(std::shared_ptr<InstallerHost> host, std::shared_ptr<KeyValueStore> prefs,
                   std::filesystem::path cache, Prepare prepare, std::optional<std::shared_ptr<OfferNotify>> notify,
                   Hooks hooks);
  vesk::kit::ffi::Ref<InstallerOfferer> self();
  void watch();
  void run_copy(const InstallerVolume& v);
  OfferState copy_result(const InstallerVolume& v);
  std::vector<InstallerVolume> listed();
  std::optional<InstallerVolume> first_eligible(const std::vector<InstallerVolume>& volumes,
                                                const std::vector<std::string>& dismissed);

  const std::shared_ptr<InstallerHost> host_;
  const std::shared_ptr<KeyValueStore> prefs_;
  const std::filesystem::path cache_;
  const Prepare prepare_;
  const std::optional<std::shared_ptr<OfferNotify>> notify_;
  const Hooks hooks_;
  std::mutex lock_;
  OfferState state_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrin::recover
