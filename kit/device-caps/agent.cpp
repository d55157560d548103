/*
 * Turns frames, consent requests, the person's answers and call events into changes of one state
 * and a list of effects for the host to carry out in order. A request that passes the checks and
 * the gate waits in state.pending; an answer takes it out and, if allowed, signs a consent into
 * state.held; a call is then planned by begin_call, may fix its size with reserve_result, and ends
 * in finish_call, which charges the consent. Time comes in as an argument, and tick closes old
 * prompts and drops consents long expired. Running calls find their consent again by its id, so a
 * withdrawal made meanwhile stops their result. Rows join the local chain as their effects are
 * built, so effects must stay in the order they were made.
 */
#include "kit/device-caps/agent.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <unordered_set>

#include "kit/device-caps/resource.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace vesk::kit::device_caps {

namespace {

// now ≥ max(expires_at, created_at) + 86400, exact for every i64.
bool past_holding(const Consent& c, std::int64_t now) {
  // A consent whose expiry lies before its creation is held from its creation. With both at 1000
  // or below and the later at 1000, it may be dropped from 87400 on.
  const std::int64_t last = std::max(c.expires_at, c.created_at);
  // Here the sum would pass the largest i64, so no `now` can reach it; the answer is false and the
  // overflowing addition is never made.
  if (last > std::numeric_limits<std::int64_t>::max() - agent::kHeldPastExpirySeconds) return false;
  return now >= last + agent::kHeldPastExpirySeconds;
}

// Makes the one-field object that tick and revoke_one give as a row's extra detail.
json::Value detail(std::string_view key, json::Value value) {
  json::Value out = json::Value::object();
  out.set(std::string(key), std::move(value));
  return out;
}

}  // namespace

// Brings the set up to date before asking it. With set_covers at 3 and five roots listed, entries
// 3 and 4 go in and set_covers becomes 5; the next look-up then costs one hash and no loop.
bool AgentConfig::has_legal_root(const std::string& root) const {
  if (set_covers > legal_roots.size()) {  // the list was replaced by a shorter one
    legal_root_set.clear();
    set_covers = 0;
  }
  for (; set_covers < legal_roots.size(); ++set_covers) legal_root_set.insert(legal_roots[set_covers]);
  return legal_root_set.contains(root);
}

void AgentConfig::add_legal_root(std::string root) {
  legal_roots.push_back(std::move(root));
  (void)has_legal_root(legal_roots.back());  // the set takes it in
}

bool AgentConfig::add_new_legal_root(std::string root) {
  (void)has_legal_root(root);  // the set covers the whole list
  // The insert is both the test for a duplicate and the addition. It must copy the root, since the
  // list still needs the text on the next line.
  if (!legal_root_set.insert(root).second) return false;
  legal_roots.push_back(std::move(root));
  // List and set have both taken the root, so the count moves with them and the next look-up does
  // not insert it again.
  ++set_covers;
  return true;
}

void AgentConfig::reserve_legal_roots(std::size_t count) {
  legal_roots.reserve(count);
  legal_root_set.reserve(count);
}

// Meant for roots that went in through add_new_legal_root. The set holds a text once however often
// the list does, so dropping a root that also stands among the first `count` would take it out of
// the set while it is still listed.
void AgentConfig::drop_legal_roots_after(std::size_t count) {
  (void)has_legal_root(std::string());  // the set covers the whole list
  while (legal_roots.size() > count) {
    // Erase first: back() names the root only until pop_back destroys it.
    legal_root_set.erase(legal_roots.back());
    legal_roots.pop_back();
    --set_covers;
  }
}

// Compares the whole list with the one the index was made from, so any change to legal_roots, even
// a direct one, leads to a new index at the next call. An unchanged list costs the comparison but
// no rebuilding.
DenyPolicy AgentConfig::deny() const {
  if (!legal_index || legal_index->listed != legal_roots) legal_index = LegalRoots::make(legal_roots);
  return DenyPolicy(home, legal_index);
}

// Both identities must match the config; hex is compared without regard to case, as the same key
// may be written either way.
bool LocalView::device_live(std::string_view principal_hex, std::string_view device_hex) const {
  return equal_ignoring_ascii_case(principal_hex, config_.principal_hex) &&
         equal_ignoring_ascii_case(device_hex, config_.device_hex);
}

// The grant id must match exactly, while the person's hex may differ in case. Any other grant has
// no ceiling here, so a consent naming one cannot borrow the pending prompt's.
std::optional<Ceiling> LocalView::ceiling(std::string_view grant_id, std::string_view principal_hex) const {
  if (grant_id == pending_.grant_id && equal_ignoring_ascii_case(principal_hex, config_.principal_hex))
    return pending_.ceiling;
  return std::nullopt;
}

namespace agent {

// No terms means no consent: answer() treats an empty result as the person's refusal. The return
// after the switch gives the same result for a value outside the enumeration.
std::optional<ChoiceTerms> terms_of(Choice choice) {
  switch (choice) {
    case Choice::allow_once: return ChoiceTerms{Scope::once, kOnceSpan, 1};
    case Choice::for_this_task: return ChoiceTerms{Scope::task, kTaskSpan, 50};
    case Choice::always: return ChoiceTerms{Scope::always, kAlwaysSpan, 1000};
    case Choice::dont_allow: return std::nullopt;
  }
  return std::nullopt;
}

// Matches the start of the name, case included, after trimming: " heal-7" counts, "heal" and
// "Heal-7" do not. The last prefix has no hyphen, so "prescreen" alone counts too.
bool looks_autonomous(std::string_view session) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"heal-", "intel-", "pasn-", "refactor-", "gate-",
                                                                "prescreen"};
  const std::string_view name = unicode::trim(session);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// Prints a prompt by its id only, without the view, so two ShowPrompt effects that compare unequal
// can print the same text.
std::ostream& operator<<(std::ostream& out, const Effect& effect) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Send>) out << "Send(" << e.frame << ")";
        else if constexpr (std::is_same_v<T, ShowPrompt>) out << "ShowPrompt(" << e.request_id << ")";
        else if constexpr (std::is_same_v<T, DismissPrompt>) out << "DismissPrompt(" << e.request_id << ")";
        else if constexpr (std::is_same_v<T, KillSwitch>) out << "KillSwitch(" << (e.visible ? "true" : "false") << ")";
        else out << "Audit(" << json::to_text(e.row) << ")";
      },
      effect);
  return out;
}

}  // namespace agent

AgentState fresh_state() { return AgentState{}; }

std::ostream& operator<<(std::ostream& out, const AgentState& state) { return out << json::to_text(state); }

Parties Agent::parties(std::string_view session, std::string_view task) const {
  return Parties{config.principal_hex, std::string(session), std::string(task), config.device_hex, std::nullopt};
}

// Names the device by the first 12 characters of its hex; a shorter hex is used whole, as substr
// stops at the end.
std::string Agent::device_actor() const { return "device:" + config.device_hex.substr(0, 12); }

// A reply without a consent: the outcome is set and the signed event is absent. The granting reply
// in answer() is the other way round.
Frame Agent::reply(std::string_view request_id, AgentOutcome outcome) {
  return Frame{1, frame::ConsentReply{std::string(request_id), std::nullopt, outcome}};
}

// Reports the mirror, the chain filled from the box's rows, and not the device's own chain in
// state.local.
Frame Agent::chain_head() const { return Frame{1, frame::ChainHead{state.mirror.head, state.mirror.count}}; }

// The pointers lead into state.held and hold only until that list changes. Calls still running are
// not counted here, so a consent whose last call is under way is still live.
std::vector<const Held*> Agent::live(std::int64_t now) const {
  std::vector<const Held*> out;
  for (const Held& h : state.held)
    if (!h.revoked && now < h.consent.expires_at && h.usage.calls < h.consent.max_calls) out.push_back(&h);
  return out;
}

// Only a live consent of task scope shows the switch; consents for one call or for always do not.
bool Agent::kill_switch_visible(std::int64_t now) const {
  return std::ranges::any_of(live(now), [](const Held* h) { return h->consent.scope == Scope::task; });
}

// Building the effect already changes state.local. A caller must therefore call this once for a
// row, and push the effect even when it pushes nothing else.
agent::Effect Agent::audit_as(std::string_view actor, std::int64_t now, AuditAction action, std::string_view subject,
                              std::string_view session, std::string_view task, const json::Value& extra) {
  return agent::Audit{audit::append(state.local, now, actor, action, subject, parties(session, task), extra)};
}

// For rows where the device acts for its person: decisions, prompts that ran out and revocations.
// Rows about what a session asked or ran name the session as actor through audit_as.
agent::Effect Agent::audit(std::int64_t now, AuditAction action, std::string_view subject, std::string_view session,
                           std::string_view task, const json::Value& extra) {
  return audit_as(device_actor(), now, action, subject, session, task, extra);
}

// Frames of other kinds change nothing and give no effects. Roots from a policy are added to those
// already kept, while its path rules replace the old ones.
agent::Effects Agent::on_frame(const Frame& frame, std::int64_t now) {
  agent::Effects out;
  if (const auto* policy = std::get_if<frame::Policy>(&frame.body)) {
    // A policy over the caps is refused whole: a part of it would leave the device under rules no one sent.
    if (policy->legal_roots.size() > agent::kMaxLegalRoots || policy->path_rules.size() > agent::kMaxPathRules)
      return out;
    // One look-up per root, in room made up front; a frame that takes the roots over the cap is taken back whole.
    const std::size_t before = config.legal_roots.size();
    // One place over the cap is enough, because the loop below stops at the first root past it.
    // With 99990 roots kept and 50 sent, room is made for 100001 and not 100040.
    config.reserve_legal_roots(std::min(before + policy->legal_roots.size(), agent::kMaxLegalRoots + 1));
    for (const auto& root : policy->legal_roots) {
      auto canonical = resource::normalise(root);
      // A root that cannot be normalised or is already listed is passed over without refusing the
      // frame.
      if (!canonical || !config.add_new_legal_root(std::move(canonical).value())) continue;
      // Checked after a root really went in, so a device at the cap still accepts a policy that
      // only repeats known roots.
      if (config.legal_roots.size() > agent::kMaxLegalRoots) {
        config.drop_legal_roots_after(before);
        return out;
      }
    }
    // Set last, once the roots have fitted, so a frame taken back above leaves the old rules in
    // place.
    config.path_rules = policy->path_rules;
  } else if (const auto* ping = std::get_if<frame::Ping>(&frame.body)) {
    out.push_back(agent::Send{Frame{1, frame::Pong{ping->at}}});
  } else if (const auto* revoked = std::get_if<frame::Revoked>(&frame.body)) {
    // Calls running under this consent are left in flight; reserve_result and finish_call see the
    // mark and refuse their results. An unknown id changes nothing, but the switch's state is
    // still sent.
    auto it = std::ranges::find_if(state.held, [&](const Held& h) { return h.consent.consent_id == revoked->consent_id; });
    if (it != state.held.end()) it->revoked = true;
    out.push_back(agent::KillSwitch{kill_switch_visible(now)});
  } else if (const auto* row = std::get_if<frame::AuditRow>(&frame.body)) {
    (void)audit::adopt(state.mirror, row->row);  // a row that does not follow is dropped
    // Sent whether or not the row was taken, so the box can see where the mirror stands.
    out.push_back(agent::Send{chain_head()});
  }
  return out;
}

// A tick that closes no prompt and drops no consent returns no effects.
agent::Effects Agent::tick(std::int64_t now) {
  agent::Effects out;
  std::vector<Pending> expired;
  std::erase_if(state.pending, [&](Pending& p) {
    // The first test makes the unsigned difference exact even for times at opposite ends of i64. A
    // prompt shown at 1000 stays at 1119 and closes at 1120; one shown later than `now`, after a
    // clock was set back, stays open.
    const bool open_long = p.shown_at <= now && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(p.shown_at) >=
                                                    static_cast<std::uint64_t>(agent::kPromptLifeSeconds);
    if (open_long) expired.push_back(std::move(p));
    return open_long;
  });
  for (const Pending& p : expired) {
    // No choice is how the gate hears of silence, as distinct from a refusal by tap; if it names
    // no outcome, the reply says no_answer.
    const auto outcome = state.gate.answer(p.request, std::nullopt, now).value_or(AgentOutcome::no_answer);
    out.push_back(agent::DismissPrompt{p.request.request_id});
    out.push_back(audit(now, AuditAction::decision, p.request.request_id, p.request.session, p.request.task,
                        detail("choice", "no_answer")));
    out.push_back(agent::Send{reply(p.request.request_id, outcome)});
  }
  const std::size_t before = state.held.size();
  // A consent with calls running stays however old it is, because finish_call must still find it
  // to settle them.
  std::erase_if(state.held, [&](const Held& h) { return h.inflight == 0 && past_holding(h.consent, now); });
  if (!out.empty() || state.held.size() != before) out.push_back(agent::KillSwitch{kill_switch_visible(now)});
  return out;
}

// Checks run from the cheapest and most general to the gate, and the first failure ends the
// request. The gate comes last, so a request refused earlier never reaches it.
agent::Effects Agent::on_consent_request(Request request, const std::optional<VerifiedEvent>& grant,
                                         std::int64_t now) {
  // Reads the request by reference when called, so the row shows the names as they stand then,
  // shortened ones included.
  const auto refused = [&](std::string_view code, std::string_view message) {
    json::Value extra = json::Value::object();
    extra.set("cap", request.cap);
    extra.set("code", std::string(code));
    extra.set("detail", std::string(message));
    return audit_as(request.session, now, AuditAction::refused, request.request_id, request.session, request.task,
                    extra);
  };
  agent::Effects out;
  // A request is kept while its prompt waits and named in rows: names past their caps are refused, and the row
  // of the refusal keeps only their first characters.
  if (request.request_id.size() > prompt::kMaxIdBytes || request.session.size() > prompt::kMaxSessionBytes ||
      request.task.size() > prompt::kMaxTaskBytes || request.session_label.size() > prompt::kMaxLabelBytes ||
      request.why.size() > prompt::kMaxWhyBytes) {
    // Shortened before the row and the reply are made, as both read these fields; the limit is in
    // characters, so no character is cut in half.
    request.request_id = std::string(unicode::first_chars(request.request_id, 64));
    request.session = std::string(unicode::first_chars(request.session, 64));
    request.task = std::string(unicode::first_chars(request.task, 64));
    out.push_back(refused("bad_request", "the request's names are longer than allowed"));
    out.push_back(agent::Send{reply(request.request_id, AgentOutcome::declined)});
    return out;
  }
  // A second prompt under a waiting id could be answered by a tap on the first.
  if (std::ranges::any_of(state.pending, [&](const Pending& p) { return p.request.request_id == request.request_id; })) {
    // Only a row and no reply: a reply under this id would be taken as the answer to the prompt
    // that is still waiting.
    out.push_back(refused("bad_request", "a prompt with this id is waiting already"));
    return out;
  }
  const auto refuse = [&](const Refusal& r) {
    out.push_back(refused(r.code, r.message));
    out.push_back(agent::Send{reply(request.request_id, AgentOutcome::declined)});
    return out;
  };
  if (request.acting_device.size() != config.device_hex.size() ||
      !equal_ignoring_ascii_case(request.acting_device, config.device_hex))
    return refuse(Refusal("not_this_device", "the request is for another device"));
  if (!equal_ignoring_ascii_case(request.principal_hex, config.principal_hex))
    return refuse(Refusal("not_your_device", "a session asks only its own person's devices"));
  // The class is judged here from the session's name, not from the session_class the request
  // carries.
  if (agent::looks_autonomous(request.session) ||
      session_class::from_session_name(request.session) == SessionClass::client_facing)
    return refuse(Refusal("needs_you", "this kind of session never asks on your device"));
  const auto function = function::offered(request.cap);
  if (!function) return refuse(function.refusal());
  // The check works on a copy, and the request takes it over only once it has passed.
  Resource checked = request.res;
  if (auto r = check_shape(**function, checked, config.deny())) return refuse(*r);
  // The person reads, and the gate keys, the resource the consent will name.
  request.res = std::move(checked);
  // Made before the gate is asked, so a request that cannot be shown to the person is refused
  // without a prompt being admitted.
  const auto shown = view(request);
  if (!shown) return refuse(shown.refusal());
  if (!grant) return refuse(Refusal("no_ceiling", "no ceiling came with the request"));
  const auto ceiling = ceiling::from_grant(*grant, config.owner_hex, config.principal_hex, now);
  if (!ceiling) return refuse(ceiling.refusal());
  // The grant itself may be good and still not cover this function's family; the message names the
  // grant so that the row shows which one fell short.
  if (!function::ceiling_allows(ceiling->ceiling.capabilities, (*function)->family))
    return refuse(Refusal("outside_ceiling", "grant " + ceiling->grant_id + " does not allow " +
                                                 std::string(as_str((*function)->family))));
  const Admit verdict = state.gate.admit(request, now);
  if (verdict != Admit::Show) {
    json::Value extra = json::Value::object();
    extra.set("cap", request.cap);
    extra.set("code", std::string(as_code(verdict)));
    out.push_back(audit_as(request.session, now, AuditAction::refused, request.request_id, request.session,
                           request.task, extra));
    // Suppressed is reported as a refusal; any other verdict that is not Show is reported as a
    // cooldown.
    out.push_back(agent::Send{reply(request.request_id, verdict == Admit::Suppressed ? AgentOutcome::declined
                                                                                      : AgentOutcome::cooldown)});
    return out;
  }
  json::Value extra = json::Value::object();
  extra.set("cap", request.cap);
  extra.set("subject", request.res.subject());
  extra.set("ceiling", ceiling->grant_id);
  out.push_back(audit_as(request.session, now, AuditAction::prompt_shown, request.request_id, request.session,
                         request.task, extra));
  out.push_back(agent::ShowPrompt{request.request_id, *shown});
  // Moving the request must be the last step, as the row and the prompt above read it. The grant's
  // id and ceiling are kept with it, so answer() uses the ones this request was checked against.
  state.pending.push_back(Pending{std::move(request), now, ceiling->grant_id, ceiling->ceiling});
  return out;
}

// Whatever stopped the answer, the gate and the row record dont_allow, and `code` gives the real
// reason. If the person chose always but signing failed, the row reads dont_allow with
// sign_failed.
void Agent::refuse_answer(agent::Effects& out, const Request& request, const Refusal& refusal, std::int64_t now) {
  const auto outcome = state.gate.answer(request, Choice::dont_allow, now).value_or(AgentOutcome::declined);
  json::Value extra = json::Value::object();
  extra.set("choice", "dont_allow");
  extra.set("code", refusal.code);
  extra.set("detail", refusal.message);
  out.push_back(audit(now, AuditAction::decision, request.request_id, request.session, request.task, extra));
  out.push_back(agent::Send{reply(request.request_id, outcome)});
  out.push_back(agent::KillSwitch{kill_switch_visible(now)});
}

agent::Effects Agent::answer(std::string_view request_id, Choice choice, std::string_view consent_id,
                             std::int64_t now, const EventSigner& signer) {
  const auto it =
      std::ranges::find_if(state.pending, [&](const Pending& p) { return p.request.request_id == request_id; });
  if (it == state.pending.end()) return {};
  // Taken out before any check, so a prompt is answered once: a second tap on the same id finds
  // nothing and gives no effects. The move must come before the erase, which ends the element.
  const Pending pending = std::move(*it);
  state.pending.erase(it);
  const Request& request = pending.request;
  agent::Effects out{agent::DismissPrompt{request.request_id}};
  const auto refuse = [&](const Refusal& r) {
    refuse_answer(out, request, r, now);
    return out;
  };
  const auto terms = agent::terms_of(choice);
  if (!terms) return refuse(Refusal("declined", "the person said no"));
  const auto function = function::offered(request.cap);
  if (!function) return refuse(function.refusal());
  // Checked again because a policy frame may have added legal roots while the prompt waited.
  Resource checked = request.res;
  const DenyPolicy deny = config.deny();
  if (auto r = check_shape(**function, checked, deny)) return refuse(*r);

  // event_id stays empty, since it is not known before signing; the comparison after signing
  // depends on this.
  Consent consent;
  consent.consent_id = std::string(consent_id);
  consent.principal_hex = config.principal_hex;
  consent.device_hex = config.device_hex;
  consent.ceiling = pending.grant_id;
  consent.session = request.session;
  consent.task = request.task;
  consent.cap = std::string((*function)->name);
  consent.tier = (*function)->tier;
  consent.res = std::move(checked);
  consent.scope = terms->scope;
  consent.max_calls = terms->max_calls;
  consent.max_bytes = agent::kConsentMaxBytes;
  // Stops at the largest i64 instead of wrapping, which would give an expiry in the past.
  const std::int64_t life_end = now > std::numeric_limits<std::int64_t>::max() - terms->life
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : now + terms->life;
  // A consent never outlives its ceiling. With now at 4000, a life of 3600 and a ceiling ending at
  // 5000, it ends at 5000 and not 7600.
  consent.expires_at = std::min(pending.ceiling.expires_at, life_end);
  consent.signer_hex = config.device_hex;
  consent.created_at = now;
  if (auto r = consent::check_scope_rules(consent, deny)) return refuse(*r);

  if (!signer) return refuse(Refusal("sign_failed", "no signer"));
  auto signed_event = signer(consent::to_tags(consent), now);
  if (!signed_event) return refuse(signed_event.refusal());
  // What is held is read from the signed event itself, so the device acts on the same terms that
  // others will read in it.
  auto read_back = consent::from_event(signed_event->event);
  if (!read_back) return refuse(read_back.refusal());
  Consent compared = *read_back;
  // The signed copy has an id and the draft has none; without clearing it the two could not
  // compare equal.
  compared.event_id.clear();
  if (compared != consent) return refuse(Refusal("bad_consent", "the signed consent does not match what was allowed"));
  if (auto r = verify_consent(*read_back, LocalView(config, pending))) return refuse(*r);

  // From here the consent can be used, with nothing charged, not revoked and no call running. The
  // gate hears the choice only now; every refusal above went through refuse_answer, so it hears of
  // each answer once.
  state.held.push_back(Held{std::move(read_back).value(), signed_event->json, request.session_class, Usage{0, 0},
                            false, 0});
  (void)state.gate.answer(request, choice, now);
  json::Value extra = json::Value::object();
  extra.set("cap", request.cap);
  extra.set("choice", std::string(as_str(choice)));
  extra.set("exp", state.held.back().consent.expires_at);
  extra.set("scope", std::string(as_str(terms->scope)));
  out.push_back(audit(now, AuditAction::decision, consent.consent_id, request.session, request.task, extra));
  out.push_back(agent::Send{Frame{1, frame::ConsentReply{request.request_id, signed_event->json, std::nullopt}}});
  out.push_back(agent::KillSwitch{kill_switch_visible(now)});
  return out;
}

// The row comes first and the CallRefused frame last; begin_call relies on that order when it
// takes the frame off again. No consent is charged.
agent::Effects Agent::refuse_call(const CallRequest& call, const Refusal& r, std::int64_t now) {
  json::Value extra = json::Value::object();
  extra.set("cap", call.cap);
  extra.set("code", r.code);
  extra.set("consent", call.consent_id);
  extra.set("detail", r.message);
  agent::Effects out;
  out.push_back(audit_as(call.session, now, AuditAction::refused, call.call_id, call.session, call.task, extra));
  out.push_back(agent::Send{Frame{1, frame::CallRefused{call.call_id, r.code}}});
  return out;
}

std::variant<CallPlan, agent::Effects> Agent::begin_call(const CallRequest& call, std::int64_t now) {
  const auto refuse = [&](const Refusal& r) { return refuse_call(call, r, now); };
  // Two calls under one id would share a result handle and a finish.
  if (std::ranges::any_of(state.inflight, [&](const Inflight& f) { return f.call_id == call.call_id; })) {
    agent::Effects out = refuse(Refusal("bad_request", "a call with this id is running already"));
    // Takes off the CallRefused frame and leaves the row. The frame carries the id of the call
    // already running, and the box would read it as that call's end.
    out.pop_back();
    return out;
  }
  const auto it = std::ranges::find_if(state.held, [&](const Held& h) { return h.consent.consent_id == call.consent_id; });
  if (it == state.held.end()) return refuse(Refusal("no_consent", "this device holds no such consent"));
  Held& held = *it;
  // A consent for always can be used by sessions other than the one that asked, so the calling
  // session's name decides. Otherwise an autonomous name wins over the class kept when the consent
  // was asked for.
  const SessionClass cls = held.consent.scope == Scope::always ? session_class::from_session_name(call.session)
                           : agent::looks_autonomous(call.session) ? SessionClass::autonomous
                                                                   : held.session_class;
  CallCheck check;
  check.real_path = call.resolved;
  check.principal_hex = config.principal_hex;
  check.session = call.session;
  check.task = call.task;
  check.cap = call.cap;
  check.now = now;
  check.res = call.res;
  check.deny = config.deny();
  check.session_class = cls;
  check.view_as = call.view_as;
  // Calls charged plus calls running, summed wide so that no count wraps.
  const std::uint64_t calls = std::uint64_t{held.usage.calls} + held.inflight;
  // Running calls count as used, so with max_calls 1 and one call under way the check sees 1 and
  // not 0. The sum is capped at the largest 32-bit value instead of wrapping to a small one.
  const Usage counted{calls > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                         : static_cast<std::uint32_t>(calls),
                      held.usage.bytes};
  const auto allowed = check_call(held.consent, check, counted, held.revoked);
  if (!allowed) return refuse(allowed.refusal());
  // Comes after check_call, so only a call the consent covers learns that a file is missing.
  if (!call.resolved && call.res.as<Resource::File>()) return refuse(Refusal("not_found", "there is no such file"));
  const auto function = function::offered(call.cap);
  if (!function) return refuse(function.refusal());
  // R0 results may go inline for any session. Others may only when the session is neither
  // autonomous nor client-facing and the consent is not for always.
  const bool may_inline = (*function)->tier == Tier::R0 || (cls != SessionClass::autonomous &&
                                                             cls != SessionClass::client_facing &&
                                                             held.consent.scope != Scope::always);
  // A folder call runs, and is labelled, on the root the check vetted.
  Resource res = call.res;
  if (auto* folder = res.as<Resource::Folder>())
    if (auto root = resource::normalise(folder->root)) folder->root = std::move(root).value();
  // What the call can return is kept for it until it ends (its result's true size once known, reserve_result),
  // so that calls running side by side can never return more than the consent allows between them, and none is
  // refused for what another merely might return.
  const std::uint64_t left = bytes_left(held);
  const std::uint64_t kept = call.result_bound.value_or(0);
  // A known size must fit: 100 passes with 100 left, and 0 passes even with nothing left. An
  // unknown size reserves nothing yet and only needs one byte left.
  if (call.result_bound ? kept > left : left == 0)
    return refuse(Refusal("too_large", "more than the consent's bytes left beside the calls running now"));
  // The consent's counter and the list entry go up together here and come down together in
  // finish_call.
  ++held.inflight;
  // Keeps the canonical path or root that was vetted, as finish_call labels the result from it.
  // `res` is copied here and moved only into the plan below.
  state.inflight.push_back(Inflight{call.call_id, call.consent_id, call.session, call.task,
                                    allowed->path ? Resource(Resource::File{*allowed->path}) : res, kept});
  return CallPlan{call.call_id, call.cap, allowed->path, std::move(res), left, may_inline};
}

// With a budget of 1000, 300 charged and running calls keeping 200 and 100, 400 are left, or 500
// when the call keeping 100 is excepted. An empty `except` equals no id, so nothing is left out.
// The sum stops at the top of its range, and an overdrawn budget gives 0.
std::uint64_t Agent::bytes_left(const Held& held, std::optional<std::string_view> except) const {
  std::uint64_t kept = held.usage.bytes;
  for (const Inflight& f : state.inflight)
    if (f.consent_id == held.consent.consent_id && f.call_id != except)
      kept = f.reserved > UINT64_MAX - kept ? UINT64_MAX : kept + f.reserved;
  return held.consent.max_bytes > kept ? held.consent.max_bytes - kept : 0;
}

// An empty result means the size was taken. A refusal leaves the earlier reservation as it was.
Check Agent::reserve_result(std::string_view call_id, std::uint64_t size) {
  const auto found = std::ranges::find_if(state.inflight, [&](const Inflight& f) { return f.call_id == call_id; });
  if (found == state.inflight.end()) return Refusal("revoked", "the call is no longer running");
  const auto held =
      std::ranges::find_if(state.held, [&](const Held& h) { return h.consent.consent_id == found->consent_id; });
  if (held == state.held.end() || held->revoked) return Refusal("revoked", "withdrawn while it ran; nothing returned");
  // The call's own reservation is left out, because the new size replaces it and is not added to
  // it. An exact fit passes.
  if (size > bytes_left(*held, call_id))
    return Refusal("too_large", "more than the consent's bytes left beside the calls running now");
  found->reserved = size;
  return std::nullopt;
}

// Expiry is not asked about, so a call begun in time stays live past the consent's end.
bool Agent::call_live(std::string_view call_id) const {
  const auto found = std::ranges::find_if(state.inflight, [&](const Inflight& f) { return f.call_id == call_id; });
  if (found == state.inflight.end()) return false;
  const auto it =
      std::ranges::find_if(state.held, [&](const Held& h) { return h.consent.consent_id == found->consent_id; });
  return it != state.held.end() && !it->revoked;
}

agent::Effects Agent::finish_call(std::string_view call_id, const CallOutcome& outcome, std::int64_t now) {
  const auto found = std::ranges::find_if(state.inflight, [&](const Inflight& f) { return f.call_id == call_id; });
  if (found == state.inflight.end()) return {};
  // Removed before anything is decided, so the reserved bytes are free again on every way out, and
  // a second finish for the same id gives no effects.
  const Inflight record = std::move(*found);
  state.inflight.erase(found);
  const auto it =
      std::ranges::find_if(state.held, [&](const Held& h) { return h.consent.consent_id == record.consent_id; });
  if (it == state.held.end()) return {agent::Send{Frame{1, frame::CallRefused{record.call_id, "revoked"}}}};
  Held& held = *it;
  // The counter is unsigned; the test keeps it from wrapping, which would make tick hold the
  // consent for good.
  if (held.inflight > 0) --held.inflight;
  const auto refuse = [&](const std::string& code, const std::string& message) {
    json::Value extra = json::Value::object();
    extra.set("code", code);
    extra.set("detail", message);
    agent::Effects out;
    out.push_back(
        audit_as(record.session, now, AuditAction::refused, record.call_id, record.session, record.task, extra));
    out.push_back(agent::Send{Frame{1, frame::CallRefused{record.call_id, code}}});
    return out;
  };
  const auto* result = std::get_if<CallOutcome::Result>(&outcome.value);
  // A call that failed is refused before charge, so it uses up neither a call nor bytes.
  if (!result) return refuse(std::get<CallOutcome::Failure>(outcome.value).code, "the function did not run");
  if (held.revoked) return refuse("revoked", "withdrawn while it ran; nothing returned");
  // Charged before the result is sent: if the charge is refused, no result frame goes out. The
  // size charged is the outcome's, not what was reserved.
  if (auto r = charge(held.consent, held.usage, result->size)) return refuse(r->code, r->message);
  const auto function = function::offered(held.consent.cap);
  if (!function) return refuse("unknown_function", "");
  // The resource is the one fixed at the start, but the compartment follows the path rules as they
  // are now.
  Label label = label::label(config.device_hex, **function, record.res,
                             compartment_for(record.res, config.default_compartment, config.path_rules),
                             result->sha256);
  agent::Effects out;
  // The row reads the label, so it must be built before the label is moved into the frame.
  out.push_back(audit_as(record.session, now, AuditAction::result, record.call_id, record.session, record.task,
                         audit::result_detail(label, result->size)));
  // An uploaded result is named by its call id. The usage sent already includes this call.
  out.push_back(agent::Send{Frame{1, frame::CallResult{record.call_id, std::move(label), result->size,
                                                       result->inline_result,
                                                       result->uploaded ? std::optional(record.call_id) : std::nullopt,
                                                       held.usage}}});
  // This call may have been the consent's last, after which the switch may have to disappear.
  out.push_back(agent::KillSwitch{kill_switch_visible(now)});
  return out;
}

std::pair<agent::Effect, std::optional<std::string>> Agent::revoke_one(std::size_t index, std::int64_t now,
                                                                       const EventSigner& signer) {
  Held& held = state.held[index];
  // Marked before signing, so the withdrawal holds on this device even when there is no signer or
  // it fails. The row then says signed false and no event text is returned.
  held.revoked = true;
  const Tags tags = {{"purpose", "vesk-grant-revoke"},
                     {"d", "revoke:consent:" + held.consent.consent_id},
                     {"p", held.consent.principal_hex}};
  std::optional<std::string> event_json;
  if (signer) {
    auto signed_event = signer(tags, now);
    if (signed_event) event_json = std::move(signed_event).value().json;
  }
  const Consent& c = state.held[index].consent;
  auto effect = audit(now, AuditAction::revoke, c.consent_id, c.session, c.task, detail("signed", event_json.has_value()));
  return {std::move(effect), std::move(event_json)};
}

// Passes over consents already revoked, so a repeated request adds no second row. An expired
// consent that is still held can be revoked.
agent::Effects Agent::revoke(std::string_view consent_id, std::int64_t now, const EventSigner& signer) {
  const auto it = std::ranges::find_if(
      state.held, [&](const Held& h) { return h.consent.consent_id == consent_id && !h.revoked; });
  if (it == state.held.end()) return {};
  auto [row, event_json] = revoke_one(static_cast<std::size_t>(it - state.held.begin()), now, signer);
  agent::Effects out;
  out.push_back(std::move(row));
  out.push_back(agent::Send{Frame{1, frame::Revoked{std::string(consent_id), std::move(event_json)}}});
  out.push_back(agent::KillSwitch{kill_switch_visible(now)});
  return out;
}

agent::Effects Agent::stop_everything(std::int64_t now, const EventSigner& signer) {
  agent::Effects out;
  std::vector<std::string> events;
  std::vector<std::size_t> targets;
  // Includes consents whose calls are used up, which live() would leave out, but not expired ones.
  for (std::size_t i = 0; i < state.held.size(); ++i)
    if (!state.held[i].revoked && now < state.held[i].consent.expires_at) targets.push_back(i);
  for (std::size_t i : targets) {
    auto [row, event_json] = revoke_one(i, now, signer);
    out.push_back(std::move(row));
    // A consent whose revocation could not be signed is stopped here all the same; it is only
    // absent from the frame's list of events.
    if (event_json) events.push_back(std::move(*event_json));
  }
  std::vector<Pending> pending = std::move(state.pending);
  state.pending.clear();
  // Each waiting prompt counts as refused at the gate, is closed on the screen and is answered as
  // declined, so no later tap can grant it.
  for (const Pending& p : pending) {
    (void)state.gate.answer(p.request, Choice::dont_allow, now);
    out.push_back(agent::DismissPrompt{p.request.request_id});
    out.push_back(agent::Send{reply(p.request.request_id, AgentOutcome::declined)});
  }
  out.push_back(agent::Send{Frame{1, frame::StopEverything{std::move(events)}}});
  // Needs no look at the state: every unexpired consent was revoked above, so none is live.
  out.push_back(agent::KillSwitch{false});
  return out;
}

}  // namespace vesk::kit::device_caps
