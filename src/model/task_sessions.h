// Task links, heal tasks, the task list and spawn answers, and the socket tokens.
// Their JSON readers are generated from task_sessions.api.toml.
#pragma once

#include "src/model/task_sessions.api.h"
