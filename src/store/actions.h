// The session store's exported vocabulary: actions, close stages, inject purposes,
// call failures, toasts and the focused pane.
#pragma once

#include <iosfwd>

#include "src/model/session_prefs.api.h"
#include "src/model/state_frame.api.h"
#include "src/model/task_sessions.api.h"
#include "src/store/actions.api.h"

namespace kestrin {

// The declared name of the action's variant ("Select", "Frame", …).
const char* variant_name(const Action& action);
const char* name_of(CloseStage stage);
const char* name_of(InjectPurpose purpose);
const char* name_of(Pane pane);

std::ostream& operator<<(std::ostream& os, const Action& action);

}  // namespace kestrin
