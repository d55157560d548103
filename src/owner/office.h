// Office asks: the rules every shell words the office screen with, and the closing of asks in a held copy of
// the list. Reading the list and reporting an ask done are KestrinApi calls (src/owner/owner_calls.cpp).
#pragma once

#include <string>
#include <string_view>

#include "src/api/kestrin_api.h"
#include "src/owner/office.api.h"

namespace kestrin::office {

// "Nothing needs you", "1 thing", "{n} things in 1 place" or "{n} things in {places} places".
std::string office_summary(const OfficeView& view);
// The first 8 characters of the owning task's id when it has 8 bytes or more, else of the ask's id.
std::string office_ask_code(const OfficeAsk& ask);
// Whether the report-back phrase, leading white space aside, begins with "done ".
bool office_ask_needs_done(const OfficeAsk& ask);
// Removes every ask whose code is `code` from a held list, drops the groups left empty and recounts `open`;
// the ids removed, in list order, with ok true (also when nothing matched).
OfficeDoneResult close_asks(OfficeView& view, std::string_view code);

}  // namespace kestrin::office
