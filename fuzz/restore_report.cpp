// A rebuild report as the relay answers it (after eight bytes of the time now), described at that time.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/restore_progress.h"

// Describes a parsed report at an arbitrary clock time and requires a headline whenever it gets
// that far. Malformed JSON ends in a KitError, and answers lacking an object status or a readable
// received_at are dropped before the description.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t now = 0;
  // Copying avoids an unaligned read; the bytes are taken in the machine's own order, so now may
  // be negative or lie far before received_at.
  std::memcpy(&now, data, 8);
  try {
    const auto answer = vesk::kit::json::parse(kestrin_fuzz::text_of(data + 8, size - 8));
    const auto* report = answer.find("status");
    const auto received_at = kestrin::box_recovery::json_i64(answer.find("received_at"));
    if (report == nullptr || report->if_object() == nullptr || !received_at) return 0;
    const kestrin::RestoreProgress progress(*report);
    const kestrin::restore_progress::InstanceNames names{"example.org", "api.example.org"};
    const kestrin::ProgressLines lines = kestrin::restore_progress::describe(&progress, *received_at, now, names);
    if (lines.headline.empty()) kestrin_fuzz::broken("a report always has a headline");
  } catch (const vesk::kit::KitError&) {
  }
  return 0;
}
