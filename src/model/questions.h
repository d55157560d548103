// Held questions: the records of a question or plan approval a session waits on.
#pragma once

#include "src/model/questions.api.h"

namespace kestrin {

// Whether the question is a plan card (approve or revise) rather than options to pick.
bool is_plan(const PendingQuestion& question);

}  // namespace kestrin
