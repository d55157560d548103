// The words of a kit error on a Recover screen.
#pragma once

#include <string>

#include "kit/kit_error.h"

namespace kestrin::recover::runbook {

// An Age error's own detail ("wrong key for this file"); any other error's display text.
std::string kit_detail(const vesk::kit::KitError& error);

}  // namespace kestrin::recover::runbook
