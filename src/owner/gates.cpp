/*
 * Asks the server to open a session for the gate with the given id.
 */
#include "src/owner/gates.h"

namespace kestrin {

GateSessionResult KestrinApi::open_gate_session(std::string_view id) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("id", id);
  return get_json<GateSessionResult>("POST", "/api/gates/session", body);
}

}  // namespace kestrin
