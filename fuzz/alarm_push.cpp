// The alarm mirror's readers (the listing, an answer, the saved plan, the ring log) and push's (a wake, a fetched
// message). The first byte picks the target. What reads must write back to text that reads equal; a saved plan
// that loads must save to a text that loads equal; the ring rules must answer for everything read.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/notify/alarm_mirror.h"
#include "src/notify/push.h"

namespace {

using namespace vesk::kit;
namespace am = kestrin::alarm_mirror;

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

void mirror(std::string_view text) {
  kestrin::AlarmMirror m;
  if (!read_write_read(text, m)) return;
  const auto plan = am::plan(m.alarms, m.generated_ms);
  if (plan.size() > am::MAX_ALARMS) kestrin_fuzz::broken("a plan over its cut");
  am::cancelled(m.alarms, plan);
  for (const auto& a : plan) {
    am::rings_now(a, m.horizon_ms);
    am::late_line(a, m.horizon_ms, "09:50");
  }
}

void ack(std::string_view text) {
  kestrin::AlarmAck a;
  if (!read_write_read(text, a)) return;
  am::answered({}, a.key, a.alarm);
}

void saved_plan(std::string_view text) {
  const auto plan = am::load(text);
  if (am::load(am::save(plan)) != plan) kestrin_fuzz::broken("a saved plan loads differently");
}

void ring_log(std::string_view text) {
  const auto log = am::log_of(text);
  if (am::log_of(am::log_text(log)) != log) kestrin_fuzz::broken("a ring log reads back differently");
  const std::int64_t at = log.empty() ? 0 : log.back().at_ms;
  am::ring_log_has(text, log.empty() ? "x" : log.front().item_id, at);
  am::ring_log_record(text, "x", at, at);
}

void fetched(std::string_view text) {
  try {
    const auto envelope = json::from_text<kestrin::Fetched>(text);
    if (const auto m = kestrin::push::from_data("m", envelope.data); m && m->title.empty())
      kestrin_fuzz::broken("a message without a title");
  } catch (const KitError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: mirror(text); break;
    case 1: ack(text); break;
    case 2: saved_plan(text); break;
    case 3: ring_log(text); break;
    case 4:
      if (const auto wake = kestrin::push::parse_push_wake(text); wake && wake->message_id.empty())
        kestrin_fuzz::broken("a wake without a message id");
      break;
    default: fetched(text); break;
  }
  return 0;
}
