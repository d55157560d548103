// The rules that read a Rozidar run: the log-line grammar, the final report, the outcome by exit code, the failure
// words, and the card's advice and drive choice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/recover/rozidar_restore.h"

namespace {

namespace rr = kestrin::recover::rozidar_restore;

using kestrin::recover::RozidarDrive;
using kestrin::recover::RozidarFailure;
using kestrin::recover::RozidarPhase;
using kestrin::recover::RozidarProbe;
using kestrin::recover::RozidarReport;
using kestrin::recover::StageStatus;
using Text = std::optional<std::string>;

// Closes the expected words for exit 70 and for the codes without wording of their own. The cases
// put the space before it themselves, since the comparison covers the full message.
constexpr const char* kRetry = "The previous copy on the drive is kept. Tap RESTORE to run it again.";
constexpr const char* kFullDiskAccess =
    "macOS needs your permission for VESK Kestrin to use a whole drive. System Settings has been opened at Full "
    "Disk Access: switch VESK Kestrin on, then tap RESTORE again. Nothing on the drive was touched.";
// Expected whenever the drive is gone and the report did not pass, whatever the exit code is. A
// passing report outranks it, because the run had already ended well.
constexpr const char* kUnplugged =
    "The drive was unplugged during the restore. The run stopped; nothing outside its own folder is touched, and "
    "the copy from the last good run is kept. Plug it back in and tap RESTORE.";

// The last two members stay empty, because the choice between drives in these tests rests on the
// uuid, the disk name and the label.
RozidarDrive drive(std::string uuid, std::string disk, bool labelled) {
  return RozidarDrive{std::move(uuid), std::move(disk), labelled, std::nullopt, std::nullopt};
}

// An absent match prints as "none" and a match with empty text keeps its bar, so "stage
// offline_set: " gives "offline_set|" and the two outcomes can't be confused.
std::string show(const std::optional<rr::StageLine>& s) { return s ? s->id + "|" + s->text : "none"; }
std::string show(const std::optional<rr::FailLine>& s) { return s ? s->stage + "|" + s->reason : "none"; }
// The brackets tell an empty string, "[]", from an absent one, "none". Several rules below treat
// the two differently.
std::string show(const Text& t) { return t ? "[" + *t + "]" : "none"; }

// Finished shows only the report's result, not its drive or stages. A test that cares about those
// has to compare the phase's members itself.
std::string show(const RozidarPhase& p) {
  if (const auto* f = std::get_if<RozidarPhase::Failed>(&p.value)) return "Failed: " + f->message;
  if (const auto* f = std::get_if<RozidarPhase::Finished>(&p.value)) return "Finished: " + f->report.result;
  return "other phase";
}

// An id is made of lowercase ASCII letters and underscores and must be followed by a colon and a
// space, so "swap2", "Swap" and "swap:done" fail. A failed match doesn't end the search: in "stage
// stage swap: done" the first "stage " is followed by no valid id, and the second one gives
// "swap|done". The text runs to the end of the line, later colons included, as in "bundle|y: z".
TEST(RozidarLogLines, StageLinesAreFoundAnywhereInALine) {
  const struct {
    std::string line;
    std::string stage;
  } cases[] = {
      {"[  12.3] stage sizing: 41 GB needed", "sizing|41 GB needed"},
      {"stage stage swap: done", "swap|done"},
      {"stage gap_diff: FAIL", "gap_diff|FAIL"},
      {"stage offline_set: ", "offline_set|"},
      {"stage Swap: done", "none"},
      {"stage swap2: done", "none"},
      {"stage swap:done", "none"},
      {"stage : done", "none"},
      {"stage swap", "none"},
      {"stage swap:", "none"},
      {"stage", "none"},
      {"", "none"},
      {"stages swap: x stage bundle: y: z", "bundle|y: z"},
      {"stage \xc3\xa9t\xc3\xa9: x", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(rr::stage_of(c.line)), c.stage) << c.line;
}

// The status must begin with FAIL in capitals. One colon after it is dropped, then leading blanks,
// Unicode ones included, while trailing blanks stay. So "FAIL::x" leaves ":x". No word boundary is
// required either: "FAILED x" counts as a failure with the reason "ED x".
TEST(RozidarLogLines, FailLinesGiveTheStageAndItsReason) {
  const struct {
    std::string text;
    std::string status;
  } statuses[] = {
      {"FAIL: wrong key", "[wrong key]"}, {"FAIL", "[]"},           {"FAIL:", "[]"},
      {"FAIL::x", "[:x]"},                {"FAILED x", "[ED x]"},   {"FAIL:\u3000\t reason ", "[reason ]"},
      {" FAIL: x", "none"},               {"fail: x", "none"},      {"ok", "none"},
  };
  for (const auto& c : statuses) EXPECT_EQ(show(rr::fail_status(c.text)), c.status) << c.text;

  // Here both rules work together: the stage is found first, then its text has to begin with FAIL.
  // "stage container: ok FAIL: x" gives nothing because its text begins with "ok", and a FAIL
  // written before the stage doesn't count.
  const struct {
    std::string line;
    std::string fail;
  } lines[] = {
      {"stage container: FAIL: wrong key", "container|wrong key"},
      {"[ 3.0] stage gap_diff: FAIL", "gap_diff|"},
      {"stage container: ok FAIL: x", "none"},
      {"FAIL: stage container: x", "none"},
  };
  for (const auto& c : lines) EXPECT_EQ(show(rr::fail_line_of(c.line)), c.fail) << c.line;
}

// The cut is made after the first prefix that has its trailing space, wherever it stands, so a
// second prefix remains part of the text. A line without that exact prefix comes back whole, and a
// bare prefix gives an empty string instead of no value.
TEST(RozidarLogLines, ProgramLinesAndTheTextAfterThePrefix) {
  const struct {
    Text line;
    std::string after;
  } cases[] = {
      {std::nullopt, "none"},
      {"vesk-rozidar-vm: cannot boot", "[cannot boot]"},
      {"x vesk-rozidar-vm: a vesk-rozidar-vm: b", "[a vesk-rozidar-vm: b]"},
      {"vesk-rozidar-vm:no space", "[vesk-rozidar-vm:no space]"},
      {"plain", "[plain]"},
      {"vesk-rozidar-vm: ", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(rr::after_helper(c.line)), c.after) << show(c.line);

  // The bare exit line the program always writes last never hides the reason written before it.
  const struct {
    std::string line;
    // True needs the prefix at the very start of the line, but not the space after it. The
    // exception is "exit " followed by an optional single minus and ASCII digits up to the end. A
    // trailing space, a plus sign, a letter or a digit from another script makes the line an
    // ordinary message again, so it can still serve as the reason.
    bool program;
  } lines[] = {
      {"vesk-rozidar-vm: cannot show the macOS password prompt", true},
      {"vesk-rozidar-vm:x", true},
      {"vesk-rozidar-vm: exit 70", false},
      {"vesk-rozidar-vm: exit -1", false},
      {"vesk-rozidar-vm: exit 0123456789", false},
      {"vesk-rozidar-vm: exit ", true},
      {"vesk-rozidar-vm: exit -", true},
      {"vesk-rozidar-vm: exit 70 ", true},
      {"vesk-rozidar-vm: exit 7a", true},
      {"vesk-rozidar-vm: exit +7", true},
      {"vesk-rozidar-vm: exit --7", true},
      {"vesk-rozidar-vm: exited 7", true},
      {"vesk-rozidar-vm: exit \xd9\xa7", true},
      {" vesk-rozidar-vm: x", false},
      {"[ 1.0] vesk-rozidar-vm: x", false},
  };
  for (const auto& c : lines) EXPECT_EQ(rr::is_program_line(c.line), c.program) << c.line;
}

// The eleven known ids stand in the order of the run, and the failure summary counts its steps in
// the same order. An unknown id is shown with its underscores turned into spaces, so "__a_"
// becomes two spaces, "a" and one space. The lookup is case-sensitive: "Swap" comes back as it is.
TEST(RozidarLogLines, StageLabels) {
  const struct {
    std::string id;
    std::string label;
  } cases[] = {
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
      {"new_step", "new step"},
      {"__a_", "  a "},
      {"", ""},
      {"Swap", "Swap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rr::stage_label(c.id), c.label) << c.id;
  }
}

TEST(RozidarReportReading, MembersAndStagesInDocumentOrder) {
  // Takes the values in the order of the report's members: the result, whether the protected tree
  // is unchanged, the fatal text, the stages, and whether nothing was written.
  const auto report = [](std::string result, bool prot, Text fatal, std::vector<StageStatus> stages, bool nothing) {
    return std::optional<RozidarReport>(RozidarReport{std::move(result), prot, std::move(fatal), std::move(stages),
                                                      nothing});
  };
  const struct {
    // There is no report unless the whole line is one JSON object with a non-null
    // "rozidar_restore" member. Blanks around the object are accepted, even an ideographic space,
    // but other text after it rejects the line.
    Text line;
    // A flag is set only by a JSON true, so "true" in quotes and 1 both read as false. An empty or
    // null fatal counts as absent. Values that are not strings become compact JSON with sorted
    // keys: {"b":1,"a":[2]} turns into {"a":[2],"b":1}.
    std::optional<RozidarReport> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"\"pass\"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"rozidar_restore":null,"stages":{}})", std::nullopt},
      {R"({"rozidar_restore":"pass"} trailing)", std::nullopt},
      {" \u3000{\"rozidar_restore\":\"pass\",\"protected_unchanged\":true}\n",
       report("pass", true, std::nullopt, {}, false)},
      {R"({"rozidar_restore":true})", report("true", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":{"b":1,"a":[2]}})", report(R"({"a":[2],"b":1})", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":"fail","fatal":"","nothing_written":true})",
       report("fail", false, std::nullopt, {}, true)},
      {R"({"rozidar_restore":"fail","fatal":null,"protected_unchanged":"true","nothing_written":1})",
       report("fail", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":"fail","fatal":42})", report("fail", false, "42", {}, false)},
      {R"({"rozidar_restore":"x","rozidar_restore":"pass","fatal":"a","fatal":"b"})",
       report("pass", false, "b", {}, false)},
      {R"({"rozidar_restore":"fail","stages":{"swap":"ok","guards":"FAIL: x","swap":null,"n":1.5,"o":{"z":1,"a":null},"t":true,"l":[1,"a"]}})",
       report("fail", false, std::nullopt,
              {{"swap", "ok"}, {"guards", "FAIL: x"}, {"swap", ""}, {"n", "1.5"}, {"o", R"({"a":null,"z":1})"},
               {"t", "true"}, {"l", R"([1,"a"])"}},
              false)},
      {R"({"stages":{"a":"1"},"rozidar_restore":"pass","stages":{"b":"2"}})",
       report("pass", false, std::nullopt, {{"b", "2"}}, false)},
      {R"({"stages":{"a":"1"},"rozidar_restore":"pass","stages":[1]})",
       report("pass", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":"pass","stages":"guards"})", report("pass", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":"pass","stages":null})", report("pass", false, std::nullopt, {}, false)},
      {R"({"rozidar_restore":"pass","x":{"stages":{"a":"1"}}})", report("pass", false, std::nullopt, {}, false)},
  };
  // Repeated members follow two rules. At the top level the last one wins, so a second "stages"
  // replaces the first, even with [1], which leaves no stages. Inside "stages" each entry is kept
  // in document order, so "swap" can appear twice, and a null status becomes an empty string. Only
  // a top-level "stages" member is read.
  for (const auto& c : cases) EXPECT_EQ(rr::parse_report(c.line), c.want) << show(c.line);
}

TEST(RozidarOutcome, ReportFirstThenTheExitCode) {
  const RozidarDrive d = drive("ABCD-1234", "disk4", true);
  const std::string pass = R"({"rozidar_restore":"pass","protected_unchanged":true})";
  // A failing report still ends as Finished, because the run did reach its report. Its result then
  // says "fail".
  const std::string failing = R"({"rozidar_restore":"fail","stages":{"container":"FAIL: wrong key"}})";
  // The nothing_written flag turns a failing report into a Failed phase that asks for the right
  // drive, even with exit code 0. The fatal text opens the message, and a blank one is replaced by
  // general words.
  const std::string refused = R"({"rozidar_restore":"fail","nothing_written":true,"fatal":"not the Rozidar drive"})";
  const std::string refused_blank = R"({"rozidar_restore":"fail","nothing_written":true,"fatal":""})";
  // With exit 76 the words "Operation not permitted" lead to the Full Disk Access message, while
  // "Resource busy" leads to the advice about Finder windows. Exit 77 gives the Full Disk Access
  // message without such a line.
  const std::string eperm = "vesk-rozidar-vm: the drive was not opened: cannot open /dev/disk4: Operation not permitted";
  const struct {
    std::int32_t code;
    Text last;
    bool gone;
    // An absent line gives "no reason given", but a bare prefix counts as a reason that is empty,
    // hence the odd "stopped: . " in its case. Codes without wording of their own ignore this
    // line: exit -1 with "x" mentions only the code.
    Text program;
    // The order of the checks shows in these cases: a passing report first, then a missing drive,
    // then a refused drive, then another failing report, and only without a report the exit code.
    // That's why the same failing report gives "Finished: fail" for both 1 and 70. Text that isn't
    // a report, such as "[]", counts as no report.
    std::string want;
  } cases[] = {
      {0, pass, false, std::nullopt, "Finished: pass"},
      {0, pass, true, std::nullopt, "Finished: pass"},
      {1, failing, false, std::nullopt, "Finished: fail"},
      {70, failing, false, std::nullopt, "Finished: fail"},
      {1, failing, true, std::nullopt, std::string("Failed: ") + kUnplugged},
      {70, std::nullopt, true, "vesk-rozidar-vm: boom", std::string("Failed: ") + kUnplugged},
      {0, refused, false, std::nullopt, "Failed: not the Rozidar drive. Plug in the Rozidar drive (label ROZIDAR-BACKUP)."},
      {0, refused_blank, false, std::nullopt,
       "Failed: The drive was refused. Plug in the Rozidar drive (label ROZIDAR-BACKUP)."},
      {70, std::nullopt, false, "vesk-rozidar-vm: cannot show the macOS password prompt",
       std::string("Failed: The restore VM stopped: cannot show the macOS password prompt. ") + kRetry},
      {70, std::nullopt, false, std::nullopt, std::string("Failed: The restore VM stopped: no reason given. ") + kRetry},
      {70, "not json", false, "vesk-rozidar-vm: ", std::string("Failed: The restore VM stopped: . ") + kRetry},
      {75, std::nullopt, false, std::nullopt,
       "Failed: The Mac password was not given, so the drive stayed with macOS. Nothing was changed. Tap RESTORE to "
       "try again."},
      {76, std::nullopt, false, eperm, std::string("Failed: ") + kFullDiskAccess},
      {76, std::nullopt, false, "vesk-rozidar-vm: Resource busy",
       "Failed: macOS did not hand the drive over: Resource busy. Close any Finder window on it and tap RESTORE."},
      {76, std::nullopt, false, std::nullopt,
       "Failed: macOS did not hand the drive over: it is in use. Close any Finder window on it and tap RESTORE."},
      {77, std::nullopt, false, std::nullopt, std::string("Failed: ") + kFullDiskAccess},
      {0, std::nullopt, false, std::nullopt, std::string("Failed: The restore stopped without a report (exit 0). ") + kRetry},
      {-1, "[]", false, "vesk-rozidar-vm: x",
       std::string("Failed: The restore stopped without a report (exit -1). ") + kRetry},
      {124, std::nullopt, false, std::nullopt,
       std::string("Failed: The restore stopped without a report (exit 124). ") + kRetry},
      {INT32_MIN, std::nullopt, false, std::nullopt,
       std::string("Failed: The restore stopped without a report (exit -2147483648). ") + kRetry},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(rr::outcome(d, c.code, c.last, c.gone, c.program)), c.want)
        << c.code << " " << show(c.last) << " gone=" << c.gone << " " << show(c.program);
  }
  // The text form above leaves out the drive and most of the report, so they are compared here as
  // values. The ASSERT ends the test before a null pointer could be read.
  const auto finished = rr::outcome(d, 0, pass, false, std::nullopt);
  const auto* f = std::get_if<RozidarPhase::Finished>(&finished.value);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->drive, d);
  EXPECT_EQ(f->report, *rr::parse_report(pass));
}

// The program's last own line is always its bare exit line: the line before it still gives the words.
TEST(RozidarOutcome, TheExitLineNeverHidesTheProgramsReason) {
  const RozidarDrive d = drive("ABCD-1234", "disk4", true);
  const struct {
    std::vector<std::string> log;
    std::int32_t code;
    std::string want;
  } cases[] = {
      {{"vesk-rozidar-vm: the drive was not opened: cannot open /dev/disk4: Operation not permitted",
        "vesk-rozidar-vm: exit 76"},
       76,
       std::string("Failed: ") + kFullDiskAccess},
      {{"vesk-rozidar-vm: cannot show the macOS password prompt", "[ 1.0] guest line", "vesk-rozidar-vm: exit 70"},
       70,
       "Failed: The restore VM stopped: cannot show the macOS password prompt. The previous copy on the drive is "
       "kept. Tap RESTORE to run it again."},
      {{"vesk-rozidar-vm: exit 70"}, 70, std::string("Failed: The restore VM stopped: no reason given. ") + kRetry},
  };
  for (const auto& c : cases) {
    // The newest line that is_program_line accepts is kept. In the second case the password line
    // is stored, the guest line and "exit 70" are both turned down, and outcome still receives the
    // password line. In the third case nothing is accepted, so the message says "no reason given".
    Text program;
    for (const std::string& line : c.log) {
      if (rr::is_program_line(line)) program = line;
    }
    EXPECT_EQ(show(rr::outcome(d, c.code, std::nullopt, false, program)), c.want) << c.code;
  }
}

TEST(RozidarFailureRecord, FromThePhaseTheLogAndTheReport) {
  const RozidarDrive d = drive("ABCD-1234", "disk4", true);
  // Goes through outcome instead of building the phase by hand, so the report is parsed by the
  // real rule. The JSON must not set nothing_written, or the phase would be Failed and not
  // Finished.
  const auto finished = [&](std::string report_json) { return rr::outcome(d, 1, report_json, false, std::nullopt); };
  const auto failed = [](std::string message) { return RozidarPhase(RozidarPhase::Failed{std::move(message)}); };
  const std::vector<std::string> lines{"a", "b"};
  const struct {
    std::string name;
    RozidarPhase phase;
    std::int32_t exit;
    // The first FAIL line of the log outranks the report: "container" is recorded although the
    // report blames "swap". If its reason is blank, the report's fatal text fills in, so " \t"
    // becomes "F". A Failed phase has no report to borrow from, and an empty reason then becomes
    // no value.
    std::optional<rr::FailLine> first_fail;
    // Copied into the record as it is and never taken for the failed stage. With no FAIL line and
    // no failed stage in the report, the record has "bundle" as its last stage and no stage of its
    // own.
    Text last_stage;
    // No record is made for a passing report, even when a FAIL line was seen, nor for the running
    // and idle phases. The last member keeps the phase's own message, but only for a Failed phase
    // with exit 75, 76 or 77, so a Finished run with 76 has none.
    std::optional<RozidarFailure> want;
  } cases[] = {
      {"a passing report", finished(R"({"rozidar_restore":"pass","stages":{"a":"FAIL: x"}})"), 0, rr::FailLine{"a", "x"},
       std::nullopt, std::nullopt},
      {"a running phase", RozidarPhase::Running{d, "swap", "x", 3}, 1, std::nullopt, std::nullopt, std::nullopt},
      {"the idle phase", RozidarPhase{}, 1, std::nullopt, std::nullopt, std::nullopt},
      {"the log's FAIL line wins", finished(R"({"rozidar_restore":"fail","fatal":"F","stages":{"swap":"FAIL: s"}})"), 1,
       rr::FailLine{"container", "wrong key"}, "swap",
       RozidarFailure{"container", "wrong key", "swap", 1, lines, "/logs", std::nullopt}},
      {"a blank reason takes the report's fatal",
       finished(R"({"rozidar_restore":"fail","fatal":"F"})"), 1, rr::FailLine{"gap_diff", " \t"}, "gap_diff",
       RozidarFailure{"gap_diff", "F", "gap_diff", 1, lines, "/logs", std::nullopt}},
      {"the report's first failed stage",
       finished(R"({"rozidar_restore":"fail","stages":{"guards":"ok","repos":"FAIL:  no remote","swap":"FAIL: s"}})"), 2,
       std::nullopt, std::nullopt, RozidarFailure{"repos", "no remote", std::nullopt, 2, lines, "/logs", std::nullopt}},
      {"a report without a failed stage", finished(R"({"rozidar_restore":"fail","fatal":"disk full"})"), 1,
       std::nullopt, "bundle", RozidarFailure{std::nullopt, "disk full", "bundle", 1, lines, "/logs", std::nullopt}},
      {"a failed phase with a FAIL line", failed("m"), 70, rr::FailLine{"gap_diff", ""}, std::nullopt,
       RozidarFailure{"gap_diff", std::nullopt, std::nullopt, 70, lines, "/logs", std::nullopt}},
      {"a failed phase keeps its words for 75", failed("m75"), 75, std::nullopt, std::nullopt,
       RozidarFailure{std::nullopt, std::nullopt, std::nullopt, 75, lines, "/logs", "m75"}},
      {"… for 76", failed("m76"), 76, std::nullopt, std::nullopt,
       RozidarFailure{std::nullopt, std::nullopt, std::nullopt, 76, lines, "/logs", "m76"}},
      {"… for 77", failed("m77"), 77, std::nullopt, std::nullopt,
       RozidarFailure{std::nullopt, std::nullopt, std::nullopt, 77, lines, "/logs", "m77"}},
      {"but not for 70", failed("m70"), 70, std::nullopt, "sizing",
       RozidarFailure{std::nullopt, std::nullopt, "sizing", 70, lines, "/logs", std::nullopt}},
      {"nor for a finished run with 76", finished(R"({"rozidar_restore":"fail"})"), 76, std::nullopt, std::nullopt,
       RozidarFailure{std::nullopt, std::nullopt, std::nullopt, 76, lines, "/logs", std::nullopt}},
  };
  for (const auto& c : cases) {
    // In the report without a FAIL line in the log, "guards" is passed over as "ok" and "repos" is
    // the first failure in document order. Its status "FAIL:  no remote" loses both blanks and
    // gives "no remote".
    EXPECT_EQ(rr::failure_of(c.phase, c.exit, c.first_fail, c.last_stage, lines, "/logs"), c.want) << c.name;
  }

  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("line " + std::to_string(i));
  const auto kept = rr::failure_of(failed("m"), 1, std::nullopt, std::nullopt, many, std::nullopt);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->tail, std::vector<std::string>(many.begin() + 5, many.end()));
  EXPECT_EQ(kept->log_dir, std::nullopt);
  EXPECT_EQ(rr::failure_of(failed("m"), 1, std::nullopt, std::nullopt, {}, std::nullopt)->tail,
            std::vector<std::string>{});
}

TEST(RozidarFailureRecord, SummaryAndText) {
  // The tail and the log folder stay empty, so the cases below test the summary alone and the text
  // ends right after its blank line.
  const auto failure = [](Text stage, Text reason, Text last_stage, std::int32_t exit, Text note) {
    return RozidarFailure{std::move(stage), std::move(reason), std::move(last_stage), exit, {}, std::nullopt,
                          std::move(note)};
  };
  const struct {
    RozidarFailure f;
    // With a stage, the summary names its step and ignores the note. Without one, the note is used
    // and the reason is ignored, and without either the last stage seen is named. A stage outside
    // the known eleven gets no step number.
    std::string summary;
  } cases[] = {
      {failure("container", "wrong key", std::nullopt, 1, std::nullopt),
       "Stopped at step 4 of 11, Opening the encrypted copy (container): wrong key. Exit code 1."},
      {failure("gap_diff", "", "gap_diff", 1, std::nullopt),
       "Stopped at step 9 of 11, Comparing with the live server (gap_diff): no reason given. Exit code 1."},
      {failure("guards", " \u00a0", std::nullopt, 1, "ignored"),
       "Stopped at step 1 of 11, Checking the drive and fingerprinting the Start9 backups (guards): no reason given. "
       "Exit code 1."},
      {failure("protected_tree", std::nullopt, std::nullopt, 3, std::nullopt),
       "Stopped at step 11 of 11, Checking the Start9 backups are untouched (protected_tree): no reason given. Exit "
       "code 3."},
      {failure("new_step", " x ", std::nullopt, 2, std::nullopt), "Stopped at new step (new_step):  x . Exit code 2."},
      {failure(std::nullopt, "ignored", "swap", 77, "Switch it on."), "Switch it on. Exit code 77."},
      {failure(std::nullopt, std::nullopt, "swap", 137, std::nullopt),
       "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: Swapping "
       "the new copy in (swap). Exit code 137."},
      {failure(std::nullopt, std::nullopt, "odd_one", 1, std::nullopt),
       "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: odd one "
       "(odd_one). Exit code 1."},
      {failure(std::nullopt, std::nullopt, std::nullopt, -1, std::nullopt),
       "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: none, it "
       "never got past starting. Exit code -1."},
  };
  for (const auto& c : cases) {
    // A reason of blanks only, a no-break space included, reads "no reason given", but other
    // reasons are not trimmed: " x " keeps both spaces, giving "(new_step):  x .".
    EXPECT_EQ(rr::failure_summary(c.f), c.summary);
    // The blank line after the summary is written even when there is no tail.
    EXPECT_EQ(rr::failure_text(c.f), c.summary + "\n\n");
  }
  // Tail lines are joined by single newlines with none after the last, so the empty middle entry
  // shows up as a blank line between "first" and "last".
  RozidarFailure with_tail = cases[0].f;
  with_tail.tail = {"first", "", "last"};
  EXPECT_EQ(rr::failure_text(with_tail), cases[0].summary + "\n\nfirst\n\nlast");
}

TEST(RozidarDriveChoice, TargetAdviceAndIdentifierChecks) {
  const RozidarDrive a = drive("ABCD-1234", "disk4", true);
  const RozidarDrive b = drive("0f3e2d1c-aaaa-bbbb-cccc-0123456789ab", "disk5", false);
  const RozidarDrive c = drive("1234", "disk999", false);
  // Each of these two carries the label but fails one check, the disk name with four digits or the
  // uuid that begins with a hyphen. They prove that the checks come before the label: next to
  // either of them, the unlabelled drive is chosen.
  const RozidarDrive labelled_bad_disk = drive("ABCD-1234", "disk1000", true);
  const RozidarDrive labelled_bad_uuid = drive("-BCD-1234", "disk6", true);
  const auto probe = [](std::vector<RozidarDrive> drives) {
    return std::optional<RozidarProbe>(RozidarProbe{true, "", std::move(drives)});
  };
  constexpr const char* kReady = "Rozidar drive ready.";
  constexpr const char* kMany = "More than one drive could be the Rozidar drive. Unplug the others.";
  constexpr const char* kPlug = "Plug in the Rozidar drive (label ROZIDAR-BACKUP).";
  const struct {
    std::string name;
    std::optional<RozidarProbe> probe;
    // Drives that fail the identifier checks are dropped first. A single labelled drive then wins
    // over unlabelled ones, and a single unlabelled drive is taken when none is labelled. Two of
    // the same rank give no target, so the app never guesses between them.
    std::optional<RozidarDrive> target;
    // A missing VM is reported before the drives are looked at, although target still returns the
    // drive. The "More than one drive" text also covers a list where no drive qualifies, even a
    // list of one, such as the partition "disk12s1". Only an empty list asks for the drive to be
    // plugged in.
    std::string advice;
  } cases[] = {
      {"no probe", std::nullopt, std::nullopt, "Looking for the Rozidar drive\u2026"},
      {"no VM", RozidarProbe{false, "the guest image", {a}}, a,
       "This copy of the app has no restore VM (the guest image). Install the latest VESK Kestrin."},
      {"no drives", probe({}), std::nullopt, kPlug},
      {"one labelled", probe({a}), a, kReady},
      {"one labelled among unlabelled", probe({b, a, c}), a, kReady},
      {"one unlabelled", probe({b}), b, kReady},
      {"disk999 is a disk", probe({c}), c, kReady},
      {"several unlabelled", probe({b, c}), std::nullopt, kMany},
      {"two labelled", probe({a, drive("EEEE", "disk7", true)}), std::nullopt, kMany},
      {"a partition is no candidate", probe({drive("ABCD", "disk12s1", false)}), std::nullopt, kMany},
      {"disk1000 is no candidate", probe({labelled_bad_disk, b}), b, kReady},
      {"a bad uuid is no candidate", probe({labelled_bad_uuid, b}), b, kReady},
      {"nothing passes the checks", probe({labelled_bad_disk, labelled_bad_uuid}), std::nullopt, kMany},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(rr::target(row.probe), row.target) << row.name;
    EXPECT_EQ(rr::advice(row.probe), row.advice) << row.name;
  }

  const struct {
    std::string disk;
    // The whole string must be "disk" in lowercase and one to three ASCII digits. Leading zeros
    // are accepted, while a partition suffix, blanks and digits from other scripts are not.
    bool valid;
  } disks[] = {
      {"disk0", true},    {"disk999", true},  {"disk1000", false}, {"disk", false},  {"disk12s1", false},
      {"Disk4", false},   {"disk-1", false},  {" disk4", false},   {"disk4 ", false}, {"disk\xd9\xa4", false},
      {"disk007", true},  {"", false},
  };
  for (const auto& row : disks) EXPECT_EQ(rr::valid_disk(row.disk), row.valid) << row.disk;

  const struct {
    std::string uuid;
    // Hex digits of either case and hyphens, beginning with a hex digit. Four characters are
    // enough and three are not; 36 pass and 37 fail. "A---" passes, since the hyphens may stand
    // anywhere after the first character.
    bool valid;
  } uuids[] = {
      {"ABCD", true},
      {"abc", false},
      {"0f3e2d1c-aaaa-bbbb-cccc-0123456789ab", true},
      {"0f3e2d1c-aaaa-bbbb-cccc-0123456789abc", false},
      {"-BCD", false},
      {"A---", true},
      {"ABCG", false},
      {"AB CD", false},
      {"ABCD;rm", false},
      {"AB\xef\xbc\xa1\x44", false},
      {"", false},
  };
  for (const auto& row : uuids) {
    EXPECT_EQ(rr::valid_uuid(row.uuid), row.valid) << row.uuid;
  }
}

}  // namespace
