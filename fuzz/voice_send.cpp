// The voice outbox's record file reader over any text: what reads (with its rid the file's name) must write back
// to text that reads to an equal record.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "src/principal/principal_voice_outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrin_fuzz::text_of(data, size);
  const std::string name(32, 'a');
  const auto record = kestrin::voice_outbox::read_record(text, name);
  if (!record) return 0;
  if (record->rid != name) kestrin_fuzz::broken("a record read under another name");
  const std::string written = vesk::kit::json::to_text(*record);
  if (kestrin::voice_outbox::read_record(written, name) != record) kestrin_fuzz::broken("a record read back differs");
  return 0;
}
