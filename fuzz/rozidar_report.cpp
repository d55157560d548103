// A Rozidar run's output: each input is read as a final report line and as log lines (stage, FAIL and progress).
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/recover/rozidar_restore.h"
#include "src/recover/rozidar_run.h"

// Passes one text through the whole chain of readers: report, outcome, then line by line, with the
// collected lines feeding the failure summary. Nothing is caught here, so an exception from any
// reader ends the run as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rr = kestrin::recover::rozidar_restore;
  const std::string text(kestrin_fuzz::text_of(data, size));
  const auto report = rr::parse_report(text);
  const kestrin::recover::RozidarDrive drive{"ABCD", "disk4", true, std::nullopt, std::nullopt};
  const auto phase = rr::outcome(drive, 1, text, false, text);
  std::size_t start = 0;
  std::vector<std::string> lines;
  // The <= lets the empty piece after a final line feed count as a line: "a\n" gives "a" and "",
  // and empty input gives one empty line. The last line sets start to size + 1, which ends the
  // loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    lines.emplace_back(line);
    const auto stage = rr::stage_of(line);
    const auto fail = rr::fail_line_of(line);
    if (fail && (!stage || stage->id != fail->stage)) kestrin_fuzz::broken("a FAIL line is a stage line");
    if (const auto progress = kestrin::recover::rozidar_run::progress_of(line)) {
      if (progress->total < 1 || progress->done > progress->total) kestrin_fuzz::broken("progress is bounded");
    }
    start = end + 1;
  }
  if (const auto failure = rr::failure_of(phase, 1, std::nullopt, std::nullopt, lines, std::nullopt)) {
    if (failure->tail.size() > rr::TAIL_LINES) kestrin_fuzz::broken("the tail is bounded");
    (void)rr::failure_text(*failure);
  }
  (void)report;
  return 0;
}
