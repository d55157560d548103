// The rebuild report's relay call, a KestrinApi method so that the relay client's retry wraps it.
#include <optional>
#include <string>
#include <utility>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/api/kestrin_api.h"
#include "src/rescue/lenient_readers.h"

namespace kestrin {

std::optional<std::pair<vesk::kit::json::Value, std::int64_t>> KestrinApi::restore_status() const {
  std::string text;
  try {
    text = request_with("GET", "/api/restore/status", std::nullopt, {}, {});
  } catch (const KestrinError& e) {
    const auto* api_error = std::get_if<KestrinError::Api>(&e.value);
    // A 404 means no report and gives none; every other failure, 401 included, goes on to the
    // caller so that the retry can act on it.
    if (api_error != nullptr && api_error->status == 404) return std::nullopt;
    throw;
  }
  vesk::kit::json::Value answer;
  try {
    answer = vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    // Text that is not JSON fails as a KestrinError, while valid JSON of the wrong shape ends as
    // none below.
    throw KestrinError::from_kit(e);
  }
  const vesk::kit::json::Value* report = answer.find("status");
  const std::optional<std::int64_t> received_at = box_recovery::json_i64(answer.find("received_at"));
  // Both parts are needed: a report without a readable received_at has no age to show, so it
  // counts as no report.
  if (report == nullptr || report->if_object() == nullptr || !received_at) return std::nullopt;
  return std::pair{*report, *received_at};
}

}  // namespace kestrin
