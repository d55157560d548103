#pragma once
// The record of an automatic problem report and its JSON form.
#include <string>

#include "kit/net/client_report.api.h"

namespace vesk::kit {

// The compact JSON object of the eight fields, in field order.
std::string client_report_json(ClientReport report);

}  // namespace vesk::kit
