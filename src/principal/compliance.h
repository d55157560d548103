// The consent, account-deletion and report wording of both shells, in one record, and the object check of the
// consent and account answers.
#pragma once

#include <string_view>

#include "kit/json/value.h"
#include "src/principal/compliance.api.h"

namespace kestrin::compliance {

// Sent as "version" with every change of the AI consent, a withdrawal included.
inline constexpr std::string_view kConsentVersion = "2026-10-19";
// Sent as "confirm" with an account deletion, and typed by the person to confirm it.
inline constexpr std::string_view kConfirmWord = "DELETE";

ComplianceCopy compliance_copy();

// Whether the text holds "ai_consent_required" (exact, case-sensitive), wherever it stands.
bool is_consent_required(const std::string& message);

// The answer text as one JSON object: KestrinError::Json with the parser's message when it does not parse,
// "expected a JSON object" for any other JSON value.
vesk::kit::json::Value object(std::string_view text);

}  // namespace kestrin::compliance
