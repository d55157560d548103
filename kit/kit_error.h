// KitError: the client kit's one error type, thrown by every fallible kit operation.
#pragma once

#include "kit/kit_error.api.h"
