// The prompt gate: which consent requests reach the person on the device, and
// how their answers are remembered. Per session it limits prompts to three an
// hour, suppresses a request already waiting or refused within the hour, and
// after three refusals in a row holds the session off for an hour. `view`
// turns a request into the lines the prompt shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/prompt.api.h"
#include "kit/json/fwd.h"

namespace vesk::kit::device_caps {

// The gate's verdict on a request.
enum class Admit { Show, Suppressed, RateLimited, Cooldown };
// The variant's name in lower case: "show", "suppressed", "ratelimited", "cooldown".
std::string_view as_code(Admit admit);

struct PromptGate {
  // By session name, in byte order.
  std::map<std::string, SessionState> sessions;

  Admit admit(const Request& request, std::int64_t now);
  // Drops what is past the window from every session, and every session left with nothing to limit.
  void forget(std::int64_t now);
  // `choice` none: the person did not answer. None back: the answer allowed.
  std::optional<AgentOutcome> answer(const Request& request, std::optional<Choice> choice, std::int64_t now);

  bool operator==(const PromptGate&) const = default;
};

// {"sessions": {name: state, ...}}; "sessions" is required.
void json_read(json::Cursor& c, PromptGate& out);
void json_write(json::Writer& w, const PromptGate& gate);

struct PromptView {
  std::string action;
  std::string resource;
  std::string route;
  std::string session_label;
  std::string why;
  std::vector<Choice> choices;
  bool confirm_every_time = false;
  bool operator==(const PromptView&) const = default;
};

namespace prompt {

inline constexpr std::int64_t kWindowSeconds = 3600;
inline constexpr std::size_t kPromptsPerWindow = 3;
inline constexpr std::size_t kPromptsPerDeviceWindow = 20;  // all sessions together
inline constexpr std::uint32_t kRefusalsForCooldown = 3;
inline constexpr std::int64_t kCooldownSeconds = 3600;
inline constexpr std::size_t kLabelChars = 60;
inline constexpr std::size_t kWhyChars = 200;
// The longest names a request may carry, in bytes: it is kept while the prompt waits and written in audit rows.
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxSessionBytes = 256;
inline constexpr std::size_t kMaxTaskBytes = 1024;
inline constexpr std::size_t kMaxLabelBytes = 1024;
inline constexpr std::size_t kMaxWhyBytes = 4096;

}  // namespace prompt

// SHA-256 hex of session, "\n", cap, "\n" and the resource's tag values
// joined by U+001F: one key per session, function and resource.
std::string request_key(const Request& request);
// The prompt's lines, or why the request may not be put to the person.
Result<PromptView> view(const Request& request);

}  // namespace vesk::kit::device_caps
