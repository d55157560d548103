// The owner screens' server calls on KestrinApi: a pool's round timer and reporting an office ask done.
#include "src/owner/office.h"
#include "src/owner/queues.h"

namespace kestrin {

QueuesOverview KestrinApi::set_round_minutes(std::string_view pool, std::int32_t minutes) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("pool", pool);
  body.set("round_minutes", minutes);
  return get_json<QueuesOverview>("PATCH", "/api/queues", body);
}

OfficeDoneResult KestrinApi::office_done(std::string_view code) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("code", code);
  return get_json<OfficeDoneResult>("POST", "/api/office/asks/done", body);
}

}  // namespace kestrin
