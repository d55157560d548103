// The words of a restore from a stick, the printable restore card, and the shell's half of writing a stick
// (declared only: no library operation takes or calls StickWriter or StickProgress).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/recover/restore_steps.api.h"

namespace kestrin::recover {

std::vector<std::string> restore_steps();
std::string restore_steps_then();
std::string restore_card_html(std::optional<std::string> version, std::optional<std::string> sha256);

namespace restore_steps_detail {
// Safe as HTML character data and as a double-quoted attribute value; the apostrophe is kept.
std::string esc(std::string_view text);
}  // namespace restore_steps_detail

}  // namespace kestrin::recover
