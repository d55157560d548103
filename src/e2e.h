// The read-only guard. A shell can put the library into a read-only mode: every request that would change
// something on the server is refused before it is sent, except the exact paths the shell lets through, and every
// frame a terminal socket would send is held back. The shell's switch is asked afresh on every write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/e2e.api.h"
#include "src/error.h"

namespace kestrin::e2e {

// The body of a refusal, shaped like one of the server's.
inline constexpr std::string_view kRefusalBody = R"({"error":"e2e read-only"})";

// Installs the guard with its allowed paths (exact, without query; duplicates collapse) for the whole process.
// The pair before is released after the swap, outside the lock. There is no way back to "none".
void install(std::shared_ptr<E2eGuard> guard, std::vector<std::string> allowed_writes);

// Returns when the request may be sent; throws KestrinError::Api 403 kRefusalBody otherwise. GET and HEAD (any
// case) and allowed paths never ask the guard; `path` may carry a query, which the test ignores. A guard whose
// `enabled` fails fails the check with KestrinError::Other and its text.
void check(std::string_view method, std::string_view path);

// Whether a socket frame labelled `label` (its "type") must be held back. Allowed paths do not apply. A guard whose
// `enabled` fails holds the frame back.
bool blocks_socket(std::string_view label);

}  // namespace kestrin::e2e
