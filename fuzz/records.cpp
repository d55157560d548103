// The strict record readers over server and file text. The first byte picks the record; what
// reads must write back to text that reads to an equal record (reactions have no writer).
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/files/outbox_file.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/net/client_report.h"
#include "src/model/chat_log.h"
#include "src/model/reactions.h"
#include "src/model/session_prefs.h"
#include "src/model/state_frame.h"

namespace {

using namespace vesk::kit;

template <class T>
void read_write_read(std::string_view text) {
  T first;
  try {
    first = json::from_text<T>(text);
  } catch (const KitError&) {
    return;  // refused: the reader's business
  }
  const std::string written = json::to_text(first);
  if (!(json::from_text<T>(written) == first)) kestrin_fuzz::broken("a record read back differs");
}

template <class T>
void read_only(std::string_view text) {
  try {
    json::from_text<T>(text);
  } catch (const KitError&) {
  }
}

void outbox(std::string_view text) {
  OutboxEntries entries;
  try {
    entries = outbox_file::read(text);
  } catch (const KitError&) {
    return;
  }
  if (!(outbox_file::read(outbox_file::write(entries)) == entries)) kestrin_fuzz::broken("outbox read back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: read_write_read<kestrin::StateFrame>(text); break;
    case 1: read_write_read<kestrin::SessionEntry>(text); break;
    case 2: read_write_read<kestrin::ChatMessage>(text); break;
    case 3: read_only<kestrin::ReactionsResponse>(text); break;
    case 4: read_only<kestrin::ChatReaction>(text); break;
    case 5: outbox(text); break;
    case 6: read_write_read<kestrin::SessionPrefs>(text); break;
    case 7: read_write_read<ClientReport>(text); break;
    default: read_only<json::Value>(text); break;
  }
  return 0;
}
