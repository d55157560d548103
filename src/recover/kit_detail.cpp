/*
 * Picks the text of a kit error by which alternative its variant currently holds.
 */
#include "src/recover/kit_detail.h"

namespace kestrin::recover::runbook {

std::string kit_detail(const vesk::kit::KitError& error) {
  if (const auto* age = std::get_if<vesk::kit::KitError::Age>(&error.value)) return age->detail;
  return error.display();
}

}  // namespace kestrin::recover::runbook
