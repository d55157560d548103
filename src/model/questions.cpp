/*
 * Recognises a plan by either field, so one matching value is enough.
 */
#include "src/model/questions.h"

namespace kestrin {

bool is_plan(const PendingQuestion& question) {
  return question.kind == "plan" || question.tool == "ExitPlanMode";
}

}  // namespace kestrin
