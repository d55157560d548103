/*
 * Turns a rebuild report's loosely typed JSON into the short lines that a screen shows. Readers
 * that answer none instead of failing feed describe, which picks one of four wordings: no report,
 * failed, finished or still running. Step titles and the wording of ages are worked out separately
 * from plain arguments, and restore_progress_describe is where the current instance's names are
 * fetched and passed in.
 */
#include "src/rescue/restore_progress.h"

#include <array>
#include <utility>

#include "kit/text/unicode.h"
#include "src/api/instance.h"
#include "src/rescue/lenient_readers.h"

namespace kestrin {

using vesk::kit::json::Value;

std::optional<std::int64_t> RestoreProgress::n(std::string_view key) const {
  return box_recovery::json_i64(value_.find(key));
}

// The trim serves the emptiness test only; the text goes back as json_text gave it.
std::optional<std::string> RestoreProgress::s(std::string_view key) const {
  std::optional<std::string> text = box_recovery::json_text(value_.find(key));
  if (!text || vesk::kit::unicode::trim(*text).empty()) return std::nullopt;
  return text;
}

std::string RestoreProgress::step() const { return s("step").value_or(""); }

// Falls back in order: the report's own title, the title known for its step, then the raw step id,
// which is empty when the report names no step.
std::string RestoreProgress::title(const restore_progress::InstanceNames& names) const {
  if (std::optional<std::string> own = s("title")) return *std::move(own);
  const std::string id = step();
  return restore_progress::step_title(id, names).value_or(id);
}

bool RestoreProgress::failed() const { return s("status") == "failed"; }

// An "ok" status alone marks one step as done; the rebuild is over only when that step is
// "finish".
bool RestoreProgress::finished() const { return s("status") == "ok" && s("step") == "finish"; }

std::vector<std::string> RestoreProgress::warnings() const {
  std::vector<std::string> out;
  const Value* list = value_.find("warnings");
  if (list == nullptr || list->if_array() == nullptr) return out;
  for (const Value& warning : *list->if_array()) {
    // Entries that json_text cannot read are skipped, so the count shown by describe covers
    // readable warnings only.
    if (std::optional<std::string> text = box_recovery::json_text(&warning)) out.push_back(*std::move(text));
  }
  return out;
}

namespace restore_progress {
namespace {

struct Title {
  std::string_view step, title;
};
// Steps whose title is the same on every instance; "tunnel" and "role" carry instance names and
// are built in step_title.
constexpr std::array<Title, 9> kFixedTitles{{
    {"network", "Connecting to the internet"},
    {"unlock", "Unlocking the backup"},
    {"secrets", "Restoring keys and settings"},
    {"packages", "Installing system software"},
    {"repos", "Downloading the code"},
    {"databases", "Restoring local databases"},
    {"build", "Building the VESK programs"},
    {"services", "Starting the services"},
    {"finish", "Final checks"},
}};

// Two hours. The test in describe is strict, so an age of exactly 7200 is not yet quiet.
constexpr std::uint64_t kQuietSecs = 7200;

bool is_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos || host.starts_with('[')) return true;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> step_title(std::string_view step, const InstanceNames& names) {
  for (const Title& row : kFixedTitles) {
    if (row.step == step) return std::string(row.title);
  }
  if (step == "tunnel") return "Switching " + names.domain + " over to this server";
  if (step == "role") return "Taking over " + names.api_host;
  return std::nullopt;
}

// Divisions round down: 90 gives "1 min ago", 5399 "89 min ago", 5400 "1 h ago" and 172799 "47 h
// ago". Days start at 172800, which is 2, so the plural always fits.
std::string ago(std::uint64_t age) {
  if (age < 90) return "just now";
  if (age < 5400) return std::to_string(age / 60) + " min ago";
  if (age < 172800) return std::to_string(age / 3600) + " h ago";
  return std::to_string(age / 86400) + " days ago";
}

std::uint64_t age_of(std::int64_t now, std::int64_t received_at) {
  // A received_at ahead of now, as when two clocks disagree, reads as age 0 and so as "just now".
  if (now <= received_at) return 0;
  // The difference of two i64 values fits in u64 and unsigned subtraction gives it exactly.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(received_at);
}

ProgressLines describe(const RestoreProgress* report, std::int64_t received_at, std::int64_t now,
                       const InstanceNames& names) {
  if (report == nullptr) {
    return ProgressLines{"No rebuild has reported yet.", "A rebuild from the restore stick reports each step here.",
                         false};
  }
  std::string line;
  const std::optional<std::int64_t> step_no = report->n("step_no");
  const std::optional<std::int64_t> steps = report->n("steps");
  // The step count is shown only when both numbers are there; otherwise the line starts with the
  // title.
  if (step_no && steps) line = "Step " + std::to_string(*step_no) + " of " + std::to_string(*steps) + ", ";
  line += report->title(names);
  const std::optional<std::string> host = report->s("host");
  const std::string on = host ? " on " + *host : "";
  const std::uint64_t age = age_of(now, received_at);
  const std::string when = ago(age);
  if (report->failed()) {
    const std::optional<std::string> what = report->s("what");
    const std::optional<std::string> next = report->s("next");
    std::optional<std::string> detail;
    if (what) detail = *what;
    // With both texts the detail reads "what Next: next"; with neither it stays none.
    if (next) detail = (detail ? *detail + " " : std::string()) + "Next: " + *next;
    return ProgressLines{line + " FAILED " + when + on + ".", std::move(detail), true};
  }
  if (report->finished()) {
    const std::vector<std::string> warnings = report->warnings();
    std::optional<std::string> detail;
    if (!warnings.empty()) detail = std::to_string(warnings.size()) + " warning(s): " + warnings.front();
    return ProgressLines{"Rebuild finished " + when + on + ".", std::move(detail), false};
  }
  // A finished step with no successor for too long sets the same flag as a failure, since a
  // stopped server cannot report that it stopped.
  const bool quiet = age > kQuietSecs;
  return ProgressLines{line + " done " + when + on + ".",
                       quiet ? "Nothing since. The server may have stopped: look at its screen."
                             : "Working on the next step.",
                       quiet};
}

InstanceNames names_of_api(std::string_view api_url) {
  InstanceNames names;
  names.api_host = instance::host_of(api_url).value_or("");
  names.domain = names.api_host;
  const std::size_t first_dot = names.api_host.find('.');
  const bool three_labels =
      first_dot != std::string::npos && names.api_host.find('.', first_dot + 1) != std::string::npos;
  if (three_labels && !is_address(names.api_host)) names.domain = names.api_host.substr(first_dot + 1);
  return names;
}

InstanceNames current_names() { return names_of_api(instance::current_instance_arc()->api); }

ProgressLines restore_progress_describe(std::optional<vesk::kit::ffi::Ref<RestoreReport>> report, std::int64_t now) {
  // The null report returns before describe reads the time or the names, so placeholders are
  // enough here.
  if (!report) return describe(nullptr, 0, now, {});
  const RestoreReport& held = **report;
  return describe(&held.progress(), held.received_at(), now, current_names());
}

}  // namespace restore_progress
}  // namespace kestrin
