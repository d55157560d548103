// The rules that read a Rozidar run: its log lines, stage labels, final report,
// outcome and failure words, and the card's advice and drive choice. Every rule
// is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/recover/rozidar_restore.api.h"

namespace kestrin::recover::rozidar_restore {

// The Rozidar drive's volume label.
inline constexpr std::string_view LABEL = "ROZIDAR-BACKUP";
// The most log lines a failure keeps.
inline constexpr std::size_t TAIL_LINES = 20;
// How every line the runner program writes about itself begins.
inline constexpr std::string_view PROGRAM_PREFIX = "vesk-rozidar-vm: ";

// A stage line's id and the text after "<id>: ".
struct StageLine {
  std::string id;
  std::string text;
  bool operator==(const StageLine&) const = default;
};
// A FAIL line's stage id and its reason (possibly empty).
struct FailLine {
  std::string stage;
  std::string reason;
  bool operator==(const FailLine&) const = default;
};

std::optional<StageLine> stage_of(std::string_view line);
// The reason of a stage text that begins "FAIL"; none otherwise.
std::optional<std::string> fail_status(std::string_view text);
std::optional<FailLine> fail_line_of(std::string_view line);
// The text after the first program prefix, or the whole line without one.
std::optional<std::string> after_helper(const std::optional<std::string>& line);
// Whether a log line is the program's own line that explains a stop: it begins
// with the prefix (without its space) and is not the bare "exit N" line the
// program always writes last, which would hide the reason before it.
bool is_program_line(std::string_view line);

// The number of stages the guest runs, and the 1-based row of an id (0 when
// the id is not one of them).
inline constexpr int STAGE_COUNT = 11;
int stage_number(std::string_view id);
std::string stage_label(std::string_view id);

std::optional<RozidarReport> parse_report(const std::optional<std::string>& line);

// `Finished` or `Failed` for a run that has ended.
RozidarPhase outcome(const RozidarDrive& drive, std::int32_t code, const std::optional<std::string>& last,
                     bool drive_gone, const std::optional<std::string>& program_line);

std::optional<RozidarFailure> failure_of(const RozidarPhase& phase, std::int32_t exit,
                                         const std::optional<FailLine>& first_fail,
                                         const std::optional<std::string>& last_stage,
                                         const std::vector<std::string>& recent,
                                         const std::optional<std::string>& log_dir);

std::string failure_summary(const RozidarFailure& f);
std::string failure_text(const RozidarFailure& f);

std::string advice(const std::optional<RozidarProbe>& probe);
std::optional<RozidarDrive> target(const std::optional<RozidarProbe>& probe);
bool valid_disk(std::string_view disk);
bool valid_uuid(std::string_view uuid);

}  // namespace kestrin::recover::rozidar_restore
