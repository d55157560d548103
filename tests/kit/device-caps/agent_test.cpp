/*
 * Drives the capability agent with frames, timer ticks, revocations and a full stop, then compares
 * the effects each call returns with expected texts. Time is an argument and signing is a lambda,
 * so every outcome is fixed by the test itself. Small builders supply an agent with set keys, plus
 * consents and open prompts that tests place straight into the agent's state. Effects are
 * flattened to strings, and audit rows are followed from one chain head to the next. The agent
 * keeps its state between calls, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

using agent::Effects;

const std::string kDevice(64, 'd');
const std::string kPrincipal(64, 'a');

Agent make_agent() {
  Agent a;
  a.config.device_hex = kDevice;
  a.config.principal_hex = kPrincipal;
  a.config.owner_hex = std::string(64, 'o');
  a.config.home = "/home/ana";
  a.config.default_compartment = "D";
  return a;
}

// Builds an unused consent for one file with a budget of two calls and 100 bytes. Usage, the
// revoked flag and the in-flight count start out clear, so a test that needs a spent, withdrawn or
// busy consent edits the entry after placing it in the state.
Held held(std::string id, Scope scope, std::int64_t expires_at, std::int64_t created_at = 0) {
  Consent c;
  c.consent_id = std::move(id);
  c.principal_hex = kPrincipal;
  c.device_hex = kDevice;
  c.ceiling = "g1";
  c.session = "s";
  c.task = "t";
  c.cap = "device.files.read";
  c.tier = Tier::R1;
  c.res = Resource::File{"/home/ana/a"};
  c.scope = scope;
  c.max_calls = 2;
  c.max_bytes = 100;
  c.expires_at = expires_at;
  c.created_at = created_at;
  return Held{c, "{}", SessionClass::owner_chat, Usage{0, 0}, false, 0};
}

// The deadline for an answer runs from `shown_at`. All prompts built here belong to session "s",
// so their refusals add up in the same gate entry.
Pending pending(std::string request_id, std::string path, std::int64_t shown_at) {
  Request r;
  r.request_id = std::move(request_id);
  r.principal_hex = kPrincipal;
  r.acting_device = kDevice;
  r.acting_name = "Mac";
  r.session = "s";
  r.session_label = "S";
  r.session_class = SessionClass::owner_chat;
  r.task = "t";
  r.why_source = WhySource::task_title;
  r.why = "w";
  r.cap = "device.files.read";
  r.res = Resource::File{std::move(path)};
  return Pending{r, shown_at, "g1", Ceiling{true, {}, 1'000'000}};
}

// Effects as short texts: frames by their JSON, rows by action, subject and detail.
std::vector<std::string> show(const Effects& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    // Details are printed in canonical form with sorted keys, which is why the expected texts list
    // them alphabetically and not in the order the agent added them.
    if (const auto* a = std::get_if<agent::Audit>(&e))
      out.push_back("Audit " + a->row.action + " " + a->row.subject + " " + audit::canonical_detail(a->row.detail));
    else {
      std::ostringstream s;
      s << e;
      out.push_back(s.str());
    }
  }
  return out;
}

// The rows in the effects follow each other from `from` and end at the agent's local head.
void expect_chained(const Effects& effects, Chain from, const Chain& local) {
  // `from` is a local cursor that moves to each row's hash and adds one to the count. A missing or
  // reordered row therefore fails the next prev_hash check, and a row chained but not returned
  // fails the final comparison.
  for (const auto& e : effects)
    if (const auto* a = std::get_if<agent::Audit>(&e)) {
      EXPECT_EQ(a->row.prev_hash, from.head);
      EXPECT_EQ(a->row.actor, "device:" + kDevice.substr(0, 12));
      // Recomputing from the row's own fields catches a field that was changed after the hash was
      // taken.
      EXPECT_EQ(a->row.hash, audit::audit_hash(a->row.prev_hash, a->row.at, a->row.actor, a->row.action,
                                               a->row.subject, a->row.detail));
      from = Chain{a->row.hash, from.count + 1};
    }
  EXPECT_EQ(from, local);
}

// The fake event text is "ev:" plus the value of the second tag, so tags needs at least two
// entries. For consent k2 a revocation gives "ev:revoke:consent:k2", which lets tests see which
// event was signed.
EventSigner signer_that_signs() {
  return [](const Tags& tags, std::int64_t at) -> Result<SignedEvent> {
    return SignedEvent{VerifiedEvent{"id", kDevice, at, kAppDataKind, tags}, "ev:" + tags[1][1]};
  };
}
EventSigner signer_that_refuses() {
  return [](const Tags&, std::int64_t) -> Result<SignedEvent> { return Refusal("sign_failed", "no key"); };
}

TEST(CapabilityAgent, FramesOtherThanRequestsAndCalls) {
  Agent a = make_agent();
  EXPECT_EQ(show(a.on_frame(Frame{1, frame::Ping{5}}, 0)),
            (std::vector<std::string>{R"(Send({"v":1,"type":"pong","at":5}))"}));

  a.config.legal_roots = {"/legal"};
  // Legal roots are merged with those already set. "/new/" loses its slash and so makes "/new" a
  // duplicate, "rel" is dropped for not being absolute, and "/a/../b" resolves to "/b", leaving
  // three roots.
  EXPECT_TRUE(a.on_frame(Frame{1, frame::Policy{{"/legal", "/new/", "/new", "rel", "/a/../b"}, {{"/data", "W"}}}}, 0).empty());
  EXPECT_EQ(a.config.legal_roots, (std::vector<std::string>{"/legal", "/new", "/b"}));
  EXPECT_EQ(a.config.path_rules, (std::vector<PathRule>{{"/data", "W"}}));
  // An empty policy shows the difference between the two lists: roots only grow, while path rules
  // are replaced by whatever the frame holds.
  a.on_frame(Frame{1, frame::Policy{{}, {}}}, 0);
  EXPECT_EQ(a.config.legal_roots.size(), 3u);
  EXPECT_TRUE(a.config.path_rules.empty());

  a.state.held = {held("k1", Scope::task, 100)};
  const AgentState before = a.state;
  // An unknown consent id changes nothing in the state, yet the kill switch is still reported. It
  // stays visible because k1 is live at time 0.
  EXPECT_EQ(show(a.on_frame(Frame{1, frame::Revoked{"nope", std::nullopt}}, 0)),
            (std::vector<std::string>{"KillSwitch(true)"}));
  EXPECT_EQ(a.state, before);
  EXPECT_EQ(show(a.on_frame(Frame{1, frame::Revoked{"k1", "x"}}, 0)), (std::vector<std::string>{"KillSwitch(false)"}));
  EXPECT_TRUE(a.state.held[0].revoked);

  // Audit rows: one that follows the mirror is adopted, one that does not is dropped.
  Chain other;
  const Row first = audit::append(other, 1, "box", AuditAction::request, "x", Parties{}, json::Value::object());
  const Row second = audit::append(other, 2, "box", AuditAction::request, "y", Parties{}, json::Value::object());
  // The second row's prev_hash is the first row's hash, but the mirror is still empty, so the row
  // is dropped. The reply gives the mirror's head either way, which tells the sender where to
  // resume.
  EXPECT_EQ(show(a.on_frame(Frame{1, frame::AuditRow{second}}, 0)),
            (std::vector<std::string>{R"(Send({"v":1,"type":"chain_head","head":"","count":0}))"}));
  EXPECT_EQ(show(a.on_frame(Frame{1, frame::AuditRow{first}}, 0)),
            (std::vector<std::string>{R"(Send({"v":1,"type":"chain_head","head":")" + first.hash + R"(","count":1}))"}));
  for (const Frame& ignored : {Frame{1, frame::Unknown{}}, Frame{1, frame::Pong{1}}, Frame{1, frame::Health{}}})
    EXPECT_TRUE(a.on_frame(ignored, 0).empty());
}

TEST(CapabilityAgent, TickAnswersPromptsLeftOpenAndForgetsOldConsents) {
  const std::int64_t T = 1000;
  Agent a = make_agent();
  a.state.pending = {pending("r1", "/home/ana/a", T)};
  // A prompt stays open for 120 time units after it was shown: at 119 nothing happens, at 120 it
  // is closed as unanswered.
  EXPECT_TRUE(a.tick(T + 119).empty());
  const Chain before = a.state.local;
  const Effects effects = a.tick(T + 120);
  EXPECT_EQ(show(effects), (std::vector<std::string>{
                               "DismissPrompt(r1)",
                               R"(Audit device.decision r1 {"acting_device":")" + kDevice + R"(","choice":"no_answer",)"
                               R"("principal":")" + kPrincipal + R"(","requesting_device":null,"session":"s","task":"t"})",
                               R"(Send({"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"no_answer"}))",
                               "KillSwitch(false)"}));
  expect_chained(effects, before, a.state.local);
  EXPECT_TRUE(a.state.pending.empty());

  // The third unanswered prompt in a row starts the gate's cooldown.
  a.state.pending = {pending("r2", "/b", T), pending("r3", "/c", T)};
  const auto last = show(a.tick(T + 500));
  // Each closed prompt yields a dismissal, an audit row and a reply, and one kill switch state
  // ends the list: 3 + 3 + 1 = 7. The replies sit at indexes 2 and 5.
  ASSERT_EQ(last.size(), 7u);
  EXPECT_NE(last[2].find(R"("outcome":"no_answer")"), std::string::npos);
  EXPECT_NE(last[5].find(R"("outcome":"cooldown")"), std::string::npos);

  const std::int64_t E = 50'000;
  Agent b = make_agent();
  b.state.held = {held("k1", Scope::once, E, E - 600), held("k2", Scope::task, E, E - 600)};
  // A call still in flight under k2 will need its consent when it finishes.
  b.state.held[1].inflight = 1;
  // An expired consent is kept for another 86400 time units. One unit short of that tick does
  // nothing; at the limit k1 goes and k2 stays.
  EXPECT_TRUE(b.tick(E + 86399).empty());
  EXPECT_EQ(show(b.tick(E + 86400)), (std::vector<std::string>{"KillSwitch(false)"}));
  ASSERT_EQ(b.state.held.size(), 1u);
  EXPECT_EQ(b.state.held[0].consent.consent_id, "k2");
  // Times at the edges of the i64 range neither wrap nor drop anything early.
  Agent c = make_agent();
  c.state.held = {held("k", Scope::task, std::numeric_limits<std::int64_t>::max())};
  c.state.pending = {pending("r", "/a", std::numeric_limits<std::int64_t>::min())};
  // The age of this prompt, maximum minus minimum, does not fit in an i64, yet it must count as
  // overdue and give its three effects plus the kill switch. Likewise the consent's expiry plus
  // its keeping time would overflow, and the consent must stay.
  EXPECT_EQ(c.tick(std::numeric_limits<std::int64_t>::max()).size(), 4u);
  EXPECT_EQ(c.state.held.size(), 1u);
}

TEST(CapabilityAgent, KillSwitchFollowsLiveTaskConsents) {
  Agent a = make_agent();
  // A standing consent alone does not show the switch; a live one with task scope does.
  a.state.held = {held("always", Scope::always, 100)};
  EXPECT_FALSE(a.kill_switch_visible(0));
  a.state.held.push_back(held("task", Scope::task, 100));
  EXPECT_TRUE(a.kill_switch_visible(99));
  // Expiry is exclusive: a consent that expires at 100 is live at 99 and dead at 100.
  EXPECT_FALSE(a.kill_switch_visible(100));
  // Two calls use up max_calls, so the consent no longer counts as live although it has not
  // expired.
  a.state.held[1].usage.calls = 2;
  EXPECT_FALSE(a.kill_switch_visible(0));
  a.state.held[1].usage.calls = 1;
  a.state.held[1].revoked = true;
  EXPECT_FALSE(a.kill_switch_visible(0));
}

TEST(CapabilityAgent, RevokeSignsWhenItCanAndStandsWhenItCannot) {
  Agent a = make_agent();
  a.state.held = {held("k1", Scope::task, 100), held("k2", Scope::task, 100)};
  // A failed signature must not keep the consent alive. It is revoked locally, the row records
  // signed as false and the frame carries a null event. The switch stays visible because k2 is
  // still live.
  EXPECT_EQ(show(a.revoke("k1", 5, signer_that_refuses())),
            (std::vector<std::string>{
                R"(Audit device.revoke k1 {"acting_device":")" + kDevice + R"(","principal":")" + kPrincipal +
                    R"(","requesting_device":null,"session":"s","signed":false,"task":"t"})",
                R"(Send({"v":1,"type":"revoked","consent_id":"k1","revoke_event_json":null}))", "KillSwitch(true)"}));
  EXPECT_TRUE(a.state.held[0].revoked);
  // Revoking again, or revoking an unknown id, returns no effects at all, so no second audit row
  // is written.
  EXPECT_TRUE(a.revoke("k1", 6, signer_that_signs()).empty());
  EXPECT_TRUE(a.revoke("zz", 6, signer_that_signs()).empty());
  const auto effects = show(a.revoke("k2", 7, signer_that_signs()));
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_NE(effects[0].find(R"("signed":true)"), std::string::npos);
  EXPECT_EQ(effects[1], R"(Send({"v":1,"type":"revoked","consent_id":"k2","revoke_event_json":"ev:revoke:consent:k2"}))");
  EXPECT_EQ(effects[2], "KillSwitch(false)");
}

TEST(CapabilityAgent, StopEverything) {
  Agent a = make_agent();
  // At time 50 "old" has already expired, so only k1 and k2 are live and get a signed revocation.
  a.state.held = {held("k1", Scope::task, 100), held("old", Scope::task, 10), held("k2", Scope::always, 100)};
  a.state.pending = {pending("r1", "/home/ana/a", 40)};
  const Chain before = a.state.local;
  const Effects effects = a.stop_everything(50, signer_that_signs());
  const auto texts = show(effects);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_TRUE(texts[0].starts_with("Audit device.revoke k1 "));
  EXPECT_TRUE(texts[1].starts_with("Audit device.revoke k2 "));
  EXPECT_EQ(texts[2], "DismissPrompt(r1)");
  // The open prompt is answered as declined, so the requester is not left waiting.
  EXPECT_EQ(texts[3], R"(Send({"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"declined"}))");
  EXPECT_EQ(texts[4], R"(Send({"v":1,"type":"stop_everything","revoke_events_json":["ev:revoke:consent:k1","ev:revoke:consent:k2"]}))");
  EXPECT_EQ(texts[5], "KillSwitch(false)");
  expect_chained(effects, before, a.state.local);
  // The expired consent is left as it was and not marked revoked.
  EXPECT_FALSE(a.state.held[1].revoked);
  EXPECT_TRUE(a.state.pending.empty());
  // Closing the prompt counts as a refusal in its session's gate.
  EXPECT_EQ(a.state.gate.sessions["s"].refusals_in_row, 1u);
}

TEST(CapabilityAgent, StateJson) {
  Agent a = make_agent();
  a.state.held = {held("k1", Scope::task, 100)};
  // The count need not match the inflight list here, since the JSON form stores both as they
  // stand.
  a.state.held[0].inflight = 2;
  a.state.pending = {pending("r1", "/a", 3)};
  a.state.inflight = {Inflight{"c1", "k1", "s", "t", Resource::File{"/a"}}};
  // Admitting a request gives the gate a session to write, so the round trip covers more than an
  // empty gate.
  a.state.gate.admit(a.state.pending[0].request, 3);
  const std::string text = json::to_text(a.state);
  EXPECT_EQ(json::from_text<AgentState>(text), a.state);
  EXPECT_TRUE(text.starts_with(R"({"held":[{"consent":)")) << text;

  json::Value v = json::parse(text);
  json::Value entry = (*v.if_object()).at("held").if_array()->at(0);
  ASSERT_TRUE(entry.if_object());
  // A held entry written without "inflight" still loads, with the count taken as 0. The edited
  // entry goes back in through a new list.
  entry.if_object()->erase("inflight");
  json::Value held_list = json::Value::array();
  held_list.push(entry);
  v.set("held", held_list);
  EXPECT_EQ(json::from_text<AgentState>(json::dump(v)).held[0].inflight, 0u);
  // The gate, by contrast, is required, and its absence is reported at the closing brace.
  v.if_object()->erase("gate");
  const std::string without_gate = json::dump(v);  // one line: the place is its closing brace
  EXPECT_EQ(kestrin_test::kit_error_detail([&] { json::from_text<AgentState>(without_gate); }),
            "missing field `gate` at line 1, column " + std::to_string(without_gate.size()));
}

}  // namespace
}  // namespace vesk::kit::device_caps
