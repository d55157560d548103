// The owner screens' readers of server text: gates, work queues, office asks and answers strictly, the people
// registry leniently. The first byte picks the reader; what reads strictly must write back to text that reads
// to an equal record, and the people screen's rules must answer for every person read.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/app/people.h"
#include "src/owner/gates.h"
#include "src/owner/office.h"
#include "src/owner/owner_screens.h"
#include "src/owner/queues.h"

namespace {

using namespace vesk::kit;

template <class T>
bool read_write_read(std::string_view text, T& first) {
  try {
    first = json::from_text<T>(text);
  } catch (const KitError&) {
    return false;  // refused: the reader's business
  }
  if (!(json::from_text<T>(json::to_text(first)) == first)) kestrin_fuzz::broken("a record read back differs");
  return true;
}

void gates(std::string_view text) {
  kestrin::GatesResponse r;
  if (!read_write_read(text, r)) return;
  for (const auto& group : kestrin::owner_screens::gates_grouped(r.gates)) kestrin::owner_screens::gate_badge(group.label);
  for (const auto& gate : r.gates) {
    kestrin::owner_screens::gate_due(gate, 1'700'000'000'000);
    kestrin::owner_screens::gate_waited(gate.raised_ms, gate.due_ms.value_or(0));
  }
}

void queues(std::string_view text) {
  kestrin::QueuesOverview o;
  if (!read_write_read(text, o)) return;
  for (const auto& pool : o.pools) {
    kestrin::queues::stall_reason(pool, 1'772'366'400'000);
    kestrin::owner_screens::queue_pool_tasks(pool.pool, o.tasks, 1'772'366'400'000);
  }
  kestrin::owner_screens::queue_pending_summary(o.tasks, 0);
}

void office(std::string_view text) {
  kestrin::OfficeView v;
  if (!read_write_read(text, v)) return;
  kestrin::office::office_summary(v);
  for (const auto& group : v.groups)
    for (const auto& ask : group.asks) kestrin::office::office_ask_code(ask);
}

void people(std::string_view text) {
  namespace people = kestrin::app::people;
  for (const kestrin::Person& p : people::parse(text).people) {
    people::status_word(p);
    people::summary(p);
    people::suspend_drafts(p);
    people::resume_drafts(p);
    people::remove_draft(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: gates(text); break;
    case 1: queues(text); break;
    case 2: office(text); break;
    case 3: {
      kestrin::GateAnswerResult r;
      read_write_read(text, r);
      break;
    }
    case 4: {
      kestrin::OfficeDoneResult r;
      read_write_read(text, r);
      break;
    }
    default: people(text); break;
  }
  return 0;
}
