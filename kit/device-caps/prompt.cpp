/*
 * Decides whether a consent request reaches the person, remembers the answer, and builds the
 * prompt's text. `admit` records a shown request as pending in its session's state, and `answer`
 * clears it and counts refusals, so each Show should be followed by an `answer` with the same
 * session, function and resource. Both recognise a request by `request_key`. The state is kept in
 * one map by session, which the JSON functions at the end read and write. `view` stands apart: it
 * neither reads nor changes the gate.
 */
#include "kit/device-caps/prompt.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "kit/device-caps/audit.h"
#include "kit/device-caps/function.h"
#include "kit/device-caps/resource.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/text/unicode.h"

namespace vesk::kit::device_caps {

namespace {

// now − t ≥ span, exact for every pair of i64 times.
bool at_least_since(std::int64_t now, std::int64_t t, std::int64_t span) {
  // The order test comes first, so a time later than `now` never counts as past. The unsigned
  // subtraction then holds even the widest gap, which would overflow i64. The bound is inclusive:
  // with t 3600 and span 3600, it turns true at 7200.
  return t <= now && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(t) >= static_cast<std::uint64_t>(span);
}

// now + span, held at the largest time instead of wrapping.
std::int64_t later_by(std::int64_t now, std::int64_t span) {
  // Tested by subtraction because signed overflow is undefined; `span` must not be negative.
  return now > std::numeric_limits<std::int64_t>::max() - span ? std::numeric_limits<std::int64_t>::max()
                                                                : now + span;
}

std::string resource_line(const Resource& res) {
  if (const auto* f = res.as<Resource::Folder>())
    return f->query.empty() ? "Folder " + f->root : "\u201c" + f->query + "\u201d in " + f->root;
  if (const auto* u = res.as<Resource::Url>()) return u->url;
  if (const auto* t = res.as<Resource::Text>()) return t->text;
  if (const auto* p = res.as<Resource::File>()) return p->path;
  return "What you have copied right now";
}

}  // namespace

std::string_view as_code(Admit admit) {
  switch (admit) {
    case Admit::Show: return "show";
    case Admit::Suppressed: return "suppressed";
    case Admit::RateLimited: return "ratelimited";
    case Admit::Cooldown: return "cooldown";
  }
  return "show";
}

// The why line and labels are left out, so rewording them does not make a new request. The
// resource is taken as it stands: /a//b and /a/b give different keys unless the path was made
// canonical first.
std::string request_key(const Request& request) {
  std::string preimage = request.session;
  preimage += '\n';
  preimage += request.cap;
  preimage += '\n';
  const auto tag = request.res.to_tag();
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (i > 0) preimage += '\x1f';
    preimage += tag[i];
  }
  return sha256_hex(preimage);
}

// A session with a pending prompt is never dropped, however old. Dropping a session also loses its
// count of refusals in a row.
void PromptGate::forget(std::int64_t now) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    SessionState& s = it->second;
    std::erase_if(s.shown, [&](std::int64_t t) { return at_least_since(now, t, prompt::kWindowSeconds); });
    std::erase_if(s.refused_keys,
                  [&](const RefusedKey& r) { return at_least_since(now, r.at, prompt::kWindowSeconds); });
    // A session made afresh has a cooldown until 0: forgetting is the same only when that has passed as well.
    const bool idle = s.shown.empty() && s.refused_keys.empty() && !s.pending && now >= s.cooldown_until && now >= 0;
    it = idle ? sessions.erase(it) : std::next(it);
  }
}

// Only Show records anything against the limits. With prompts shown at 0, 600 and 1200, a new
// request at 3000 is RateLimited; at 3600 the first has left the window and it is shown.
Admit PromptGate::admit(const Request& request, std::int64_t now) {
  const std::string key = request_key(request);
  // Sessions the gate no longer limits are forgotten, so that names the box makes up cost nothing lasting.
  forget(now);
  // Counted after `forget`, so prompts past the window no longer weigh on the device-wide limit.
  std::size_t shown_on_device = 0;
  for (const auto& [name, state] : sessions) shown_on_device += state.shown.size();
  SessionState& s = sessions[request.session];
  if (now < s.cooldown_until) return Admit::Cooldown;
  std::erase_if(s.shown, [&](std::int64_t t) { return at_least_since(now, t, prompt::kWindowSeconds); });
  std::erase_if(s.refused_keys,
                [&](const RefusedKey& r) { return at_least_since(now, r.at, prompt::kWindowSeconds); });
  // Repeats are tested before the limits, so a repeated request gets Suppressed even when the
  // session has used up its prompts.
  if (s.pending == key) return Admit::Suppressed;
  if (std::ranges::any_of(s.refused_keys, [&](const RefusedKey& r) { return r.key == key; }))
    return Admit::Suppressed;
  // The device-wide limit can stop a session that `sessions[...]` has only just created; its empty
  // entry is removed again. `s` must not be used after that erase.
  if (s.shown.size() >= prompt::kPromptsPerWindow || shown_on_device >= prompt::kPromptsPerDeviceWindow) {
    if (s.shown.empty() && s.refused_keys.empty() && !s.pending && now >= s.cooldown_until && now >= 0)
      sessions.erase(request.session);  // nothing to remember of it
    return Admit::RateLimited;
  }
  s.shown.push_back(now);
  s.pending = key;
  return Admit::Show;
}

std::optional<AgentOutcome> PromptGate::answer(const Request& request, std::optional<Choice> choice,
                                               std::int64_t now) {
  std::string key = request_key(request);
  SessionState& s = sessions[request.session];
  // Cleared only if it is this request's key: a later request may have taken the slot and is still
  // waiting.
  if (s.pending == key) s.pending.reset();
  if (choice && *choice != Choice::dont_allow) {
    s.refusals_in_row = 0;
    return std::nullopt;
  }
  // No answer counts as a refusal just like dont_allow; only the outcome differs.
  const AgentOutcome outcome = choice ? AgentOutcome::declined : AgentOutcome::no_answer;
  s.refused_keys.push_back({std::move(key), now});
  // The third refusal in a row returns cooldown in place of its own outcome. The count restarts at
  // 0, so after the hour it takes three more to hold the session off again.
  if (++s.refusals_in_row >= prompt::kRefusalsForCooldown) {
    s.refusals_in_row = 0;
    s.cooldown_until = later_by(now, prompt::kCooldownSeconds);
    return AgentOutcome::cooldown;
  }
  return outcome;
}

Result<PromptView> view(const Request& request) {
  const auto function = function::offered(request.cap);
  if (!function) return function.refusal();
  const Function& f = **function;
  if (request.session_class == SessionClass::autonomous || request.session_class == SessionClass::client_facing)
    return Refusal("needs_you", "this kind of session never asks on your device");
  // Trimmed only for this test; the prompt shows the why line with its own spacing, cut to length.
  if (unicode::trim(request.why).empty())
    return Refusal("bad_request", "a prompt needs a why line from the task or your own message");
  PromptView v;
  v.action = f.action_line;
  v.resource = resource_line(request.res);
  if (!request.requesting_name || *request.requesting_name == request.acting_name)
    v.route = "On " + request.acting_name;
  else
    v.route = "Asked from " + *request.requesting_name + " \u2192 on " + request.acting_name;
  v.session_label = unicode::first_chars(request.session_label, prompt::kLabelChars);
  v.why = unicode::first_chars(request.why, prompt::kWhyChars);
  v.choices = {Choice::allow_once, Choice::for_this_task};
  // `always` needs a folder as well as a function that permits it: device.files.read on a single
  // file does not offer it, on a folder it does.
  if (request.res.as<Resource::Folder>() && f.always_allowed()) v.choices.push_back(Choice::always);
  v.choices.push_back(Choice::dont_allow);
  // No offered row is R2 or R3 at present, so this turns true only once such a row is served.
  v.confirm_every_time = f.tier == Tier::R2 || f.tier == Tier::R3;
  return v;
}

void json_read(json::Cursor& c, RefusedKey& out) {
  if (c.kind() != json::TokenKind::BeginArray) c.wrong_type("a [key, time] pair");
  c.advance();
  // Tested before each element is read, so a short array is reported by its length and not as a
  // wrong type.
  if (c.kind() == json::TokenKind::EndArray) c.fail_here("invalid length 0, expected a [key, time] pair");
  json::json_read(c, out.key);
  if (c.kind() == json::TokenKind::EndArray) c.fail_here("invalid length 1, expected a [key, time] pair");
  json::json_read(c, out.at);
  if (c.kind() != json::TokenKind::EndArray) c.fail_here("invalid length, expected a [key, time] pair");
  c.advance();
}

void json_write(json::Writer& w, const RefusedKey& k) {
  w.begin_array();
  w.string(k.key);
  w.i64(k.at);
  w.end_array();
}

void json_read(json::Cursor& c, PromptGate& out) {
  static constexpr std::string_view keys[] = {"sessions"};
  static constexpr json::RecordShape shape{"PromptGate", keys, 0x1u, false};
  json::RecordReader record(c, shape);
  while (record.next()) json::json_read(c, out.sessions);
}

void json_write(json::Writer& w, const PromptGate& gate) {
  w.begin_object();
  w.key("sessions");
  json::json_write(w, gate.sessions);
  w.end_object();
}

}  // namespace vesk::kit::device_caps
