// KestrinError: the app core's error type, thrown by every fallible core operation.
#pragma once

#include "src/error.api.h"
