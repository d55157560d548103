/*
 * Turns what a restore run leaves behind (log lines, an exit code, a JSON report) into the phase,
 * the failure record and the words a card shows. The line readers build on one another:
 * fail_line_of is stage_of followed by fail_status. parse_report feeds outcome, which picks the
 * end phase, and failure_of joins that phase with the first FAIL line and the recent log into the
 * record that failure_summary and failure_text put into words. advice and target work on a drive
 * probe instead and decide which drive may be used. Nothing here keeps state between calls.
 */
#include "src/recover/rozidar_restore.h"

#include <array>
#include <utility>

#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin::recover::rozidar_restore {
namespace json = vesk::kit::json;
namespace unicode = vesk::kit::unicode;

namespace {

// One row of kStages. The views point at string literals, so a row stays valid for the life of the
// program.
struct StageRow {
  std::string_view id;
  std::string_view label;
};

// The guest's stages, in the order it runs them.
constexpr std::array<StageRow, STAGE_COUNT> kStages{{
    {"guards", "Checking the drive and fingerprinting the Start9 backups"},
    {"sources", "Finding the newest backups"},
    {"sizing", "Making sure it fits"},
    {"container", "Opening the encrypted copy"},
    {"bundle", "Restoring files and settings"},
    {"repos", "Restoring the code"},
    {"offline_set", "Writing the offline restore set"},
    {"postgres", "Restoring and checking the database"},
    {"gap_diff", "Comparing with the live server"},
    {"swap", "Swapping the new copy in"},
    {"protected_tree", "Checking the Start9 backups are untouched"},
}};

constexpr std::string_view kUnplugged =
    "The drive was unplugged during the restore. The run stopped; nothing outside its own folder is touched, and "
    "the copy from the last good run is kept. Plug it back in and tap RESTORE.";
constexpr std::string_view kPasswordNotGiven =
    "The Mac password was not given, so the drive stayed with macOS. Nothing was changed. Tap RESTORE to try again.";
constexpr std::string_view kFullDiskAccess =
    "macOS needs your permission for VESK Kestrin to use a whole drive. System Settings has been opened at Full "
    "Disk Access: switch VESK Kestrin on, then tap RESTORE again. Nothing on the drive was touched.";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The letters of a stage id. A digit, capital or space therefore ends an id in stage_of.
bool is_stage_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// A member read as text: a string's content, any other non-null value as its JSON text.
std::optional<std::string> member_text(const json::Value& report, std::string_view name) {
  const json::Value* v = report.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (const std::string* s = v->if_string()) return *s;
  return json::dump(*v);
}

bool member_true(const json::Value& report, std::string_view name) {
  const json::Value* v = report.find(name);
  // Only a JSON true counts: a missing member, a null or the string "true" gives false.
  const bool* b = v == nullptr ? nullptr : v->if_bool();
  return b != nullptr && *b;
}

// The members of the report's (last) "stages" object, in document order with
// repeated names kept; empty when that member is not an object.
std::vector<StageStatus> stages_in_order(std::string_view text) {
  // Works on tokens because order and repeated names matter here. parse_report has already parsed
  // the same text, so the loops below can rely on matched braces.
  const json::Tokens tokens = json::tokenize(text);
  json::Cursor c(tokens);
  std::vector<StageStatus> stages;
  if (c.at_end() || c.kind() != json::TokenKind::BeginObject) return stages;
  c.advance();
  while (c.kind() != json::TokenKind::EndObject) {
    const bool is_stages = c.text(c.peek()) == "stages";
    c.advance();
    if (!is_stages) {
      c.skip_value();
      continue;
    }
    // Cleared at each "stages" key, so {"stages":{"a":"ok"},"stages":{"b":"ok"}} leaves only b,
    // and a later "stages" that is no object leaves nothing.
    stages.clear();
    if (c.kind() != json::TokenKind::BeginObject) {
      c.skip_value();
      continue;
    }
    c.advance();
    while (c.kind() != json::TokenKind::EndObject) {
      StageStatus stage;
      stage.name = std::string(c.text(c.peek()));
      c.advance();
      if (c.kind() == json::TokenKind::String) {
        stage.status = std::string(c.text(c.peek()));
        c.advance();
      } else if (c.kind() == json::TokenKind::Null) {
        c.advance();
      } else {
        // Reads the whole value, nested parts included, which puts the cursor on the next name.
        json::Value v;
        json::json_read(c, v);
        stage.status = json::dump(v);
      }
      stages.push_back(std::move(stage));
    }
    c.advance();
  }
  return stages;
}

// Points into the phase, so the result lasts only as long as the phase does. Null for any phase
// but Finished.
const RozidarReport* finished_report(const RozidarPhase& phase) {
  const auto* finished = std::get_if<RozidarPhase::Finished>(&phase.value);
  return finished == nullptr ? nullptr : &finished->report;
}

// Words for a run that ended with no readable report. The exit code picks the sentence, and the
// program's own line, less its prefix, gives the reason where the sentence has room for one.
std::string exit_failure_words(std::int32_t code, const std::optional<std::string>& program_line) {
  const std::optional<std::string> reason = after_helper(program_line);
  switch (code) {
    case 70:
      return "The restore VM stopped: " + reason.value_or("no reason given") +
             ". The previous copy on the drive is kept. Tap RESTORE to run it again.";
    case 75:
      return std::string(kPasswordNotGiven);
    case 76:
      // Code 76 covers two cases. A permission refusal is told apart by the system's error text
      // and gets the words of code 77, since closing a Finder window would not help there.
      if (program_line && program_line->find("Operation not permitted") != std::string::npos) {
        return std::string(kFullDiskAccess);
      }
      return "macOS did not hand the drive over: " + reason.value_or("it is in use") +
             ". Close any Finder window on it and tap RESTORE.";
    case 77:
      return std::string(kFullDiskAccess);
    default:
      return "The restore stopped without a report (exit " + std::to_string(code) +
             "). The previous copy on the drive is kept. Tap RESTORE to run it again.";
  }
}

}  // namespace

// Finds the mark anywhere in the line: "[10:02] stage sizing: FAIL: too big" gives id "sizing" and
// text "FAIL: too big". If the letters after a mark are not followed by ": ", the search moves on,
// so "next stage is stage swap: ok" still gives "swap".
std::optional<StageLine> stage_of(std::string_view line) {
  constexpr std::string_view kMark = "stage ";
  for (std::size_t at = line.find(kMark); at != std::string_view::npos; at = line.find(kMark, at + 1)) {
    const std::size_t id_start = at + kMark.size();
    std::size_t id_end = id_start;
    while (id_end < line.size() && is_stage_char(line[id_end])) ++id_end;
    // At the very end of the line substr gives an empty view, not an exception, so a line cut off
    // inside the id is simply no match.
    if (id_end > id_start && line.substr(id_end, 2) == ": ") {
      return StageLine{std::string(line.substr(id_start, id_end - id_start)), std::string(line.substr(id_end + 2))};
    }
  }
  return std::nullopt;
}

// "FAIL: too big" gives "too big". A bare "FAIL" gives an empty reason and is still a failure, so
// callers must test the optional and not the text.
std::optional<std::string> fail_status(std::string_view text) {
  if (!text.starts_with("FAIL")) return std::nullopt;
  text.remove_prefix(4);
  if (text.starts_with(':')) text.remove_prefix(1);
  return std::string(unicode::trim_start(text));
}

std::optional<FailLine> fail_line_of(std::string_view line) {
  std::optional<StageLine> stage = stage_of(line);
  if (!stage) return std::nullopt;
  std::optional<std::string> reason = fail_status(stage->text);
  if (!reason) return std::nullopt;
  return FailLine{std::move(stage->id), std::move(*reason)};
}

std::optional<std::string> after_helper(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const std::size_t at = line->find(PROGRAM_PREFIX);
  // The prefix is searched for and need not come first, so text in front of it is dropped along
  // with it.
  if (at == std::string::npos) return *line;
  return line->substr(at + PROGRAM_PREFIX.size());
}

bool is_program_line(std::string_view line) {
  constexpr std::string_view kOwn = "vesk-rozidar-vm:";
  constexpr std::string_view kExit = "vesk-rozidar-vm: exit ";
  if (!line.starts_with(kOwn)) return false;
  if (!line.starts_with(kExit)) return true;
  // "exit 70" and "exit -1" are bare and end in false; "exit 70 after a crash" has more than
  // digits and counts as an explanation.
  std::string_view code = line.substr(kExit.size());
  if (code.starts_with('-')) code.remove_prefix(1);
  if (code.empty()) return true;
  for (char c : code) {
    if (!is_ascii_digit(c)) return true;
  }
  return false;
}

// "guards" is 1 and "protected_tree" is 11. Zero stays free for an unknown id, which stage_label
// and failure_summary test for.
int stage_number(std::string_view id) {
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (kStages[i].id == id) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::string stage_label(std::string_view id) {
  if (const int n = stage_number(id); n > 0) return std::string(kStages[n - 1].label);
  // An id outside the table still gets readable words: "disk_check" becomes "disk check".
  std::string label(id);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return label;
}

// A line is a report only if it is a JSON object with a non-null "rozidar_restore" member.
// Anything else gives none, and outcome then falls back on the exit code.
std::optional<RozidarReport> parse_report(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const std::string_view text = unicode::trim(*line);
  json::Value parsed;
  try {
    parsed = json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  std::optional<std::string> result = member_text(parsed, "rozidar_restore");
  if (!result) return std::nullopt;
  RozidarReport report;
  report.result = std::move(*result);
  report.protected_unchanged = member_true(parsed, "protected_unchanged");
  report.fatal = member_text(parsed, "fatal");
  // An empty "fatal" is treated as missing, so that the fallback words in outcome apply.
  if (report.fatal && report.fatal->empty()) report.fatal.reset();
  try {
    report.stages = stages_in_order(text);
  } catch (const vesk::kit::KitError&) {
    // An unreadable stage list costs only the list; the result read above still decides the
    // outcome.
    report.stages.clear();
  }
  report.nothing_written = member_true(parsed, "nothing_written");
  return report;
}

// The order of the checks matters. A missing drive outranks report and exit code unless the report
// says "pass", because a drive may be pulled once its run is done. A report with nothing_written
// then becomes Failed, and any other report becomes Finished, whatever its result. The exit code
// speaks only when there is no report.
RozidarPhase outcome(const RozidarDrive& drive, std::int32_t code, const std::optional<std::string>& last,
                     bool drive_gone, const std::optional<std::string>& program_line) {
  std::optional<RozidarReport> report = parse_report(last);
  if (drive_gone && (!report || report->result != "pass")) {
    return RozidarPhase::Failed{std::string(kUnplugged)};
  }
  if (report) {
    if (report->nothing_written) {
      return RozidarPhase::Failed{report->fatal.value_or("The drive was refused") +
                                  ". Plug in the Rozidar drive (label ROZIDAR-BACKUP)."};
    }
    return RozidarPhase::Finished{drive, std::move(*report)};
  }
  return RozidarPhase::Failed{exit_failure_words(code, program_line)};
}

std::optional<RozidarFailure> failure_of(const RozidarPhase& phase, std::int32_t exit,
                                         const std::optional<FailLine>& first_fail,
                                         const std::optional<std::string>& last_stage,
                                         const std::vector<std::string>& recent,
                                         const std::optional<std::string>& log_dir) {
  const RozidarReport* report = finished_report(phase);
  const auto* failed = std::get_if<RozidarPhase::Failed>(&phase.value);
  if (report == nullptr && failed == nullptr) return std::nullopt;
  // A pass has nothing to explain, so callers can take an empty result for an ended run as
  // success.
  if (report != nullptr && report->result == "pass") return std::nullopt;

  // The FAIL line caught during the run wins; the report's stages are searched, in document order,
  // only when there was none.
  std::optional<FailLine> failed_stage = first_fail;
  if (!failed_stage && report != nullptr) {
    for (const StageStatus& s : report->stages) {
      if (std::optional<std::string> reason = fail_status(s.status)) {
        failed_stage = FailLine{s.name, std::move(*reason)};
        break;
      }
    }
  }
  const std::optional<std::string> fatal = report != nullptr ? report->fatal : std::nullopt;

  RozidarFailure f;
  if (failed_stage) {
    f.stage = failed_stage->stage;
    f.reason = is_blank(failed_stage->reason) ? fatal : std::optional<std::string>(failed_stage->reason);
  } else {
    f.reason = fatal;
    // For these codes exit_failure_words has a sentence about the password, the drive or the
    // permission. It is kept as the note so that failure_summary does not speak of a crash.
    if (failed != nullptr && (exit == 75 || exit == 76 || exit == 77)) f.note = failed->message;
  }
  f.last_stage = last_stage;
  f.exit = exit;
  // Keeps the newest lines: 50 recent lines start the tail at index 30, 12 lines start it at 0.
  // The comparison also stops the unsigned subtraction from wrapping.
  const std::size_t from = recent.size() > TAIL_LINES ? recent.size() - TAIL_LINES : 0;
  f.tail.assign(recent.begin() + static_cast<std::ptrdiff_t>(from), recent.end());
  f.log_dir = log_dir;
  return f;
}

// Uses the most exact account there is: a failed stage, else the note, else the last stage seen.
// Stage "sizing" with reason "too big" and exit 70 gives "Stopped at step 3 of 11, Making sure it
// fits (sizing): too big. Exit code 70."
std::string failure_summary(const RozidarFailure& f) {
  std::string out;
  if (f.stage) {
    const int n = stage_number(*f.stage);
    const std::string step =
        n > 0 ? "step " + std::to_string(n) + " of " + std::to_string(STAGE_COUNT) + ", " : std::string();
    const std::string reason = f.reason && !is_blank(*f.reason) ? *f.reason : std::string("no reason given");
    out = "Stopped at " + step + stage_label(*f.stage) + " (" + *f.stage + "): " + reason + ".";
  } else if (f.note) {
    out = *f.note;
  } else {
    const std::string seen = f.last_stage ? stage_label(*f.last_stage) + " (" + *f.last_stage + ")"
                                          : std::string("none, it never got past starting");
    out = "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: " +
          seen + ".";
  }
  return out + " Exit code " + std::to_string(f.exit) + ".";
}

std::string failure_text(const RozidarFailure& f) {
  std::string out = failure_summary(f) + "\n\n";
  for (std::size_t i = 0; i < f.tail.size(); ++i) {
    if (i > 0) out += '\n';
    out += f.tail[i];
  }
  return out;
}

std::string advice(const std::optional<RozidarProbe>& probe) {
  if (!probe) return "Looking for the Rozidar drive\u2026";
  if (!probe->vm_ready) {
    return "This copy of the app has no restore VM (" + probe->missing + "). Install the latest VESK Kestrin.";
  }
  if (!probe->drives.empty()) {
    return target(probe) ? "Rozidar drive ready." : "More than one drive could be the Rozidar drive. Unplug the others.";
  }
  return "Plug in the Rozidar drive (label ROZIDAR-BACKUP).";
}

// Picks a drive only when the choice is clear. One labelled drive wins over any number of
// unlabelled ones, two labelled drives give none, and without a label a lone candidate is taken.
std::optional<RozidarDrive> target(const std::optional<RozidarProbe>& probe) {
  if (!probe) return std::nullopt;
  const RozidarDrive* labelled = nullptr;
  const RozidarDrive* only = nullptr;
  std::size_t candidates = 0;
  std::size_t labelled_count = 0;
  for (const RozidarDrive& d : probe->drives) {
    // A drive with a malformed uuid or disk name is not counted at all, so it cannot make the
    // choice unclear either.
    if (!valid_uuid(d.uuid) || !valid_disk(d.disk)) continue;
    ++candidates;
    only = &d;
    if (d.labelled) {
      ++labelled_count;
      labelled = &d;
    }
  }
  if (labelled_count == 1) return *labelled;
  if (labelled_count == 0 && candidates == 1) return *only;
  return std::nullopt;
}

// "disk4" and "disk123" pass; "disk", "disk1234" and a partition such as "disk4s1" do not.
bool valid_disk(std::string_view disk) {
  if (!disk.starts_with("disk")) return false;
  const std::string_view digits = disk.substr(4);
  if (digits.empty() || digits.size() > 3) return false;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

bool valid_uuid(std::string_view uuid) {
  // The lower bound also makes sure that front() below has a character to read.
  if (uuid.size() < 4 || uuid.size() > 36) return false;
  if (!is_hex_digit(uuid.front())) return false;
  for (char c : uuid.substr(1)) {
    if (!is_hex_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace kestrin::recover::rozidar_restore
