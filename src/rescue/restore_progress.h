// Rebuild progress: the reading of a rebuild report, the step titles, the wording of ages and the hub's words.
// Pure: the time and the instance's names come as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "src/rescue/restore_progress.api.h"

namespace kestrin {

namespace restore_progress {

// The instance's two public names that the tunnel and role steps show.
struct InstanceNames {
  std::string domain;    // the public domain name
  std::string api_host;  // the host of the server API
};

}  // namespace restore_progress

// One report, the `status` object as it came.
class RestoreProgress {
 public:
  explicit RestoreProgress(vesk::kit::json::Value value) : value_(std::move(value)) {}

  std::optional<std::int64_t> n(std::string_view key) const;
  // The text of a member; none when missing, null, empty or only white space.
  std::optional<std::string> s(std::string_view key) const;
  std::string step() const;
  std::string title(const restore_progress::InstanceNames& names) const;
  bool failed() const;
  bool finished() const;
  std::vector<std::string> warnings() const;

 private:
  vesk::kit::json::Value value_;
};

// The exported report with its received_at; never changes once made.
class RestoreReport final : public vesk::kit::ffi::Object {
 public:
  RestoreReport(vesk::kit::json::Value report, std::int64_t received_at)
      : progress_(std::move(report)), received_at_(received_at) {}

  std::int64_t received_at() const { return received_at_; }
  const RestoreProgress& progress() const { return progress_; }

 private:
  const RestoreProgress progress_;
  const std::int64_t received_at_;
};

namespace restore_progress {

std::optional<std::string> step_title(std::string_view step, const InstanceNames& names);
// The wording of an age in whole seconds.
std::string ago(std::uint64_t age);
// The age now - received_at, exact, 0 when that is negative.
std::uint64_t age_of(std::int64_t now, std::int64_t received_at);
ProgressLines describe(const RestoreProgress* report, std::int64_t received_at, std::int64_t now,
                       const InstanceNames& names);
// The names of the current instance: the host of its API, and that host less its first label when it has three
// or more labels and is no address.
InstanceNames current_names();
InstanceNames names_of_api(std::string_view api_url);

ProgressLines restore_progress_describe(std::optional<vesk::kit::ffi::Ref<RestoreReport>> report, std::int64_t now);

}  // namespace restore_progress
}  // namespace kestrin
