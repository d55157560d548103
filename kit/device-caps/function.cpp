/*
 * Answers from one fixed table which device functions exist, which are offered, and whether a
 * grant's capability entries reach a family. `function` finds a row by name and `offered` adds the
 * release check, so callers that must not act on a reserved row go through `offered`. Both hand
 * out pointers into the table, which lives as long as the program. `ceiling_allows` works from the
 * capability strings alone and does not look at a function's tier or whether it is offered.
 */
#include "kit/device-caps/function.h"

#include <array>

namespace vesk::kit::device_caps {

namespace {

using enum Family;
using enum Tier;
using R = ResKind;

// The size must grow with the rows: one row too many does not compile, one too few leaves a blank
// row with an empty name.
constexpr std::array<Function, 13> kTable{{
    {"device.files.search", "Look for files by name", files, R::FolderSearch, R0, false, true},
    {"device.link.open", "Open this link", link, R::Url, R0, true, true},
    {"device.clipboard.write", "Copy this text", clipboard, R::Text, R0, true, true},
    {"device.files.read", "Read this file", files, R::Path, R1, false, true},
    {"device.clipboard.read", "See what you have copied", clipboard, R::Clipboard, R1, false, true},
    {"device.recordings.fetch", "Fetch this recording", recordings, R::Path, R1, false, true},
    {"device.index.query", "Search what is on this device", files, R::FolderSearch, R0, false, false},
    {"device.files.write", "Save a new file", files, R::Path, R2, true, false},
    {"device.mail.search", "Look through your mail", mail, R::Mail, R1, false, false},
    {"device.mail.read", "Read this email", mail, R::Mail, R1, false, false},
    {"device.mail.draft", "Write a draft email (it is never sent)", mail, R::Mail, R2, true, false},
    {"device.screen.view", "See your screen while this task runs", screen, R::Screen, R3, false, false},
    {"device.input.control", "Use your mouse and keyboard while this task runs", input, R::Screen, R3, true, false},
}};

constexpr std::string_view kRequest = "device.request";
constexpr std::string_view kFamilyPrefix = "device.family:";

}  // namespace

bool Function::always_allowed() const {
  switch (tier) {
    case R0: return res_kind == ResKind::FolderSearch;
    case R1: return name == "device.files.read" || name == "device.recordings.fetch";
    case R2:
    case R3: return false;
  }
  return false;
}

namespace function {

std::span<const Function> table() { return kTable; }

const Function* function(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

Result<const Function*> offered(std::string_view name) {
  const Function* row = function(name);
  if (!row) return Refusal("unknown_function", std::string(name) + " is not a device function");
  if (!row->offered) return Refusal("not_in_this_release", std::string(name) + " is reserved, not offered yet");
  return row;
}

// The flags are gathered over all entries before deciding, so entry order does not matter. With
// "device.request" and "device.family:mail", mail is allowed and files is not.
bool ceiling_allows(std::span<const std::string> capabilities, Family family) {
  bool may_request = false;
  bool narrowed = false;
  bool named = false;
  for (const auto& entry : capabilities) {
    if (entry == kRequest) may_request = true;
    if (!std::string_view(entry).starts_with(kFamilyPrefix)) continue;
    if (const auto f = parse_family(std::string_view(entry).substr(kFamilyPrefix.size()))) {
      narrowed = true;
      named = named || *f == family;
    }
  }
  // Family entries alone grant nothing without "device.request".
  if (!may_request) return false;
  if (narrowed) return named;
  // With no family named, these three are the default; recordings, mail, screen and input have to
  // be named.
  return family == files || family == clipboard || family == link;
}

}  // namespace function

}  // namespace vesk::kit::device_caps
