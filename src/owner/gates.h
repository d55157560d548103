// Gates: the decisions the box's systems put to the owner. Opening the session that talks a gate through is
// KestrinApi::open_gate_session, defined here.
#pragma once

#include "src/api/kestrin_api.h"
#include "src/owner/gates.api.h"
