// The device function table: the 13 functions a work session may name, the
// six this release offers, their tiers and families, and what an owner's
// grant allows (its capability entries).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/function.api.h"

namespace vesk::kit::device_caps {

// The kind of resource a function takes (which resources fit each kind is
// the resource checks' rule).
enum class ResKind { FolderSearch, Url, Text, Path, Clipboard, Mail, Screen };

// One row of the function table.
struct Function {
  std::string_view name;
  std::string_view action_line;  // what the prompt and the list of held consents show
  Family family;
  ResKind res_kind;
  Tier tier;
  bool acts;     // changes something on the device ("act" in a consent, else "read")
  bool offered;  // served by this release; the other rows are reserved names

  // Whether a consent for it may have the scope `always`.
  bool always_allowed() const;
};

namespace function {

// Every row, in table order.
std::span<const Function> table();
// The row whose name equals `name` byte for byte, or null.
const Function* function(std::string_view name);
// The row when it is offered; refused with "unknown_function" or "not_in_this_release".
Result<const Function*> offered(std::string_view name);
// Whether a grant with these capability entries lets sessions ask for `family`.
bool ceiling_allows(std::span<const std::string> capabilities, Family family);

}  // namespace function

}  // namespace vesk::kit::device_caps
