/*
 * Turns a problem report into text through the shared JSON writer.
 */
#include "kit/net/client_report.h"

#include "kit/json/json.h"

namespace vesk::kit {

std::string client_report_json(ClientReport report) { return json::to_text(report); }

}  // namespace vesk::kit
