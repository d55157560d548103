/*
 * Drives the agent's calls without a host: each test puts consents straight into the agent's
 * state, passes in the time, and checks both the effects returned and the counters left behind.
 * begin_call answers with a plan to run or with the effects of a refusal, reserve_result claims
 * bytes once a result's size is known, and finish_call ends the call by its id. A refusal's audit
 * row comes before its frame. Withdrawals and policies arrive through on_frame and change the same
 * state between those steps. Consents are checked by their index in the held list, so the order in
 * which a test lists them matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

// Handed to the agent as the current time, in seconds; the consents below are dated around it.
constexpr std::int64_t kNow = 1700000000;

// The qualifier is needed: a plain make_agent inside this body would find this function, which
// takes no argument, before the helper.
Agent make_agent() { return testing::make_agent("/home/ana"); }

// Builds a consent as if it had already been granted, with a placeholder for its event. Its limits
// are 10 calls, 1000 bytes and 1000 seconds from kNow, and the byte sums in the tests start from
// that 1000.
Held consent(std::string id, std::string cap, Resource res, Scope scope) {
  Consent c;
  c.consent_id = std::move(id);
  c.principal_hex = std::string(kPersonKey);
  c.device_hex = std::string(kDeviceKey);
  c.ceiling = "g-1";
  c.session = "claude7";
  c.task = "t";
  c.cap = std::move(cap);
  // Looked up by `cap`, so `cap` must be set first and must name a known function.
  c.tier = function::function(c.cap)->tier;
  c.res = std::move(res);
  c.scope = scope;
  c.max_calls = 10;
  c.max_bytes = 1000;
  c.expires_at = kNow + 1000;
  c.signer_hex = std::string(kDeviceKey);
  c.created_at = kNow - 10;
  c.event_id = "e";
  return Held{c, "{}", SessionClass::owner_interactive, Usage{0, 0}, false, 0};
}

// The empty fields at the end leave the size of the result unknown ahead; tests that know it set
// `result_bound` afterwards.
CallRequest search(std::string id, std::string consent_id, std::string root, std::string query = "q") {
  return CallRequest{std::move(id),
                     std::move(consent_id),
                     "device.files.search",
                     Resource::Folder{std::move(root), std::move(query)},
                     "claude7",
                     "t",
                     false,
                     std::nullopt,
                     std::nullopt};
}

// One effect to a line, for failure messages and for finding a code somewhere in the effects.
std::string text(const agent::Effects& effects) {
  std::ostringstream s;
  for (const auto& e : effects) s << e << "\n";
  return s.str();
}

TEST(CapabilityAgentCalls, RefusalsGiveOneRowAndOneCallRefused) {
  Agent a = make_agent();
  // The agent holds no consents yet, so the id "nope" matches nothing.
  const auto refused = a.begin_call(search("c1", "nope", "/home/ana"), kNow);
  const auto* effects = std::get_if<agent::Effects>(&refused);
  ASSERT_NE(effects, nullptr);
  ASSERT_EQ(effects->size(), 2u);
  const Row& row = std::get<agent::Audit>((*effects)[0]).row;
  EXPECT_EQ(row.actor, "claude7");
  EXPECT_EQ(row.action, "device.refused");
  EXPECT_EQ(row.detail.if_object()->at("code"), json::Value("no_consent"));
  EXPECT_EQ(row.detail.if_object()->at("consent"), json::Value("nope"));
  EXPECT_EQ(std::get<agent::Send>((*effects)[1]).frame, (Frame{1, frame::CallRefused{"c1", "no_consent"}}));

  // A second call under a running call's id: the row only, nothing charged or counted.
  a.state.held = {consent("k1", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always),
                  consent("k2", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always)};
  // The refused attempt above left nothing running under c1, so the id can be used again.
  ASSERT_TRUE(std::holds_alternative<CallPlan>(a.begin_call(search("c1", "k1", "/home/ana"), kNow)));
  const auto twice = a.begin_call(search("c1", "k2", "/home/ana"), kNow);
  ASSERT_TRUE(std::holds_alternative<agent::Effects>(twice));
  const auto& only = std::get<agent::Effects>(twice);
  // No CallRefused goes out: it would carry just the id c1 and could not be told from a refusal of
  // the call still running.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(std::get<agent::Audit>(only[0]).row.detail.if_object()->at("detail"),
            json::Value("a call with this id is running already"));
  // Index 1 is k2, the consent the second attempt named; it must look as if it had never been
  // asked.
  EXPECT_EQ(a.state.held[1].inflight, 0u);
  EXPECT_EQ(a.state.held[1].usage, (Usage{0, 0}));
  EXPECT_EQ(a.state.inflight.size(), 1u);

  // A file the host did not find.
  a.state.held.push_back(consent("k3", "device.files.read", Resource::Folder{"/home/ana", ""}, Scope::task));
  // The path lies under k3's folder, so the consent would cover it; the call fails because the
  // request carries no path found by the host.
  const auto missing = a.begin_call(CallRequest{"c2", "k3", "device.files.read", Resource::File{"/home/ana/x"},
                                                "claude7", "t", false, std::nullopt, std::nullopt},
                                    kNow);
  ASSERT_TRUE(std::holds_alternative<agent::Effects>(missing));
  EXPECT_NE(text(std::get<agent::Effects>(missing)).find("\"not_found\""), std::string::npos);
}

TEST(CapabilityAgentCalls, AFolderCallRunsAndIsLabelledOnItsCanonicalRoot) {
  Agent a = make_agent();
  // The raw root starts with /data and would be labelled W. Once ".." is resolved it is
  // /home/ana/notes, which this rule does not cover, hence the D below.
  a.config.path_rules = {{"/data", "W"}};
  a.state.held = {consent("k1", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always)};
  const auto begun = a.begin_call(search("c1", "k1", "/data/../home/ana/notes"), kNow);
  ASSERT_TRUE(std::holds_alternative<CallPlan>(begun)) << text(std::get<agent::Effects>(begun));
  const auto& plan = std::get<CallPlan>(begun);
  EXPECT_EQ(plan.res, (Resource{Resource::Folder{"/home/ana/notes", "q"}}));
  // Nothing is used yet, so the whole 1000 bytes are left.
  EXPECT_EQ(plan.allowance, 1000u);
  EXPECT_TRUE(plan.may_inline);  // an R0 function
  const auto done = a.finish_call("c1", CallOutcome{CallOutcome::Result{std::string(64, '0'), "hits", 4, false}}, kNow);
  // A finished call gives three effects, against two for a refusal, with the frame second in both.
  ASSERT_EQ(done.size(), 3u);
  const auto& result = std::get<frame::CallResult>(std::get<agent::Send>(done[1]).frame.body);
  EXPECT_EQ(result.label.compartment, "D");
  EXPECT_EQ(result.label.subject, "/home/ana/notes ? q");
  // One call and 4 bytes, taken from the size in the outcome.
  EXPECT_EQ(result.usage, (Usage{1, 4}));
  EXPECT_EQ(result.handle_upload, std::nullopt);
  EXPECT_EQ(a.state.held[0].inflight, 0u);
  // c1 has ended, so finishing it again finds no running call and gives no effects, and cannot
  // charge twice.
  EXPECT_TRUE(a.finish_call("c1", CallOutcome{CallOutcome::Failure{"x"}}, kNow).empty());
}

TEST(CapabilityAgentCalls, RevokedWhileRunningAndFailures) {
  Agent a = make_agent();
  a.state.held = {consent("k1", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always)};
  // Usage holds calls, then bytes: 1000 - 400 leaves the 600 checked below.
  a.state.held[0].usage = Usage{1, 400};
  const auto begun = a.begin_call(search("c1", "k1", "/home/ana"), kNow);
  ASSERT_TRUE(std::holds_alternative<CallPlan>(begun));
  EXPECT_EQ(std::get<CallPlan>(begun).allowance, 600u);
  // The withdrawal arrives between begin and finish; the function has already run by the time the
  // agent hears of its result.
  a.on_frame(Frame{1, frame::Revoked{"k1", std::nullopt}}, kNow);
  const auto done = a.finish_call("c1", CallOutcome{CallOutcome::Result{std::string(64, '0'), "x", 1, true}}, kNow);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(std::get<agent::Send>(done[1]).frame, (Frame{1, frame::CallRefused{"c1", "revoked"}}));
  // A result held back by the withdrawal is not charged, but the call no longer counts as running.
  EXPECT_EQ(a.state.held[0].usage, (Usage{1, 400}));
  EXPECT_EQ(a.state.held[0].inflight, 0u);

  Agent b = make_agent();
  b.state.held = {consent("k1", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always)};
  ASSERT_TRUE(std::holds_alternative<CallPlan>(b.begin_call(search("c1", "k1", "/home/ana"), kNow)));
  const auto failed = b.finish_call("c1", CallOutcome{CallOutcome::Failure{"platform_failed"}}, kNow);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(std::get<agent::Audit>(failed[0]).row.detail.if_object()->at("detail"), json::Value("the function did not run"));
  // The host's failure code reaches the caller unchanged, while the audit row says in words that
  // the function did not run.
  EXPECT_EQ(std::get<agent::Send>(failed[1]).frame, (Frame{1, frame::CallRefused{"c1", "platform_failed"}}));
}

// Calls running side by side share the consent's bytes: each keeps what it can return (what the host knows of it
// before it runs, its result's true size once it has it) until it ends, a call that cannot fit is refused at once,
// a result that does not fit beside the others is too_large before it leaves, and the end of a call gives back
// what it kept. `call_live` follows the withdrawal.
TEST(CapabilityAgentCalls, RunningCallsKeepWhatTheyReturnUntilTheyEnd) {
  Agent a = make_agent();
  a.state.held = {consent("k1", "device.files.search", Resource::Folder{"/home/ana", ""}, Scope::always)};
  a.state.held[0].usage = Usage{1, 400};
  // Two calls whose size is not known ahead both start, each with all that is left as its cap.
  const auto first = a.begin_call(search("c1", "k1", "/home/ana"), kNow);
  ASSERT_TRUE(std::holds_alternative<CallPlan>(first));
  EXPECT_EQ(std::get<CallPlan>(first).allowance, 600u);
  const auto second = a.begin_call(search("c2", "k1", "/home/ana"), kNow);
  ASSERT_TRUE(std::holds_alternative<CallPlan>(second));
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 600u) << "nothing kept before a result is known";
  // Their results: the first keeps 500 of the 600; the second's 200 no longer fit, its 100 do.
  EXPECT_EQ(a.reserve_result("c1", 500), std::nullopt);
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 100u);
  // The fallback has an empty code, so a reservation that wrongly succeeds fails the comparison
  // instead of throwing.
  EXPECT_EQ(a.reserve_result("c2", 200).value_or(Refusal("", "")).code, "too_large");
  EXPECT_EQ(a.reserve_result("c2", 100), std::nullopt);
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 0u);
  // Nothing is left at this point, so this passes only if c1's earlier 500 is set aside before the
  // new 500 is checked.
  EXPECT_EQ(a.reserve_result("c1", 500), std::nullopt) << "a call's own result counts once";
  // A call the host knows will return more than is left is refused at once; one that returns nothing runs.
  CallRequest big = search("c3", "k1", "/home/ana");
  // Even one byte is too many with 0 left, and the call is refused before it runs.
  big.result_bound = 1;
  const auto refused = a.begin_call(big, kNow);
  ASSERT_TRUE(std::holds_alternative<agent::Effects>(refused));
  ASSERT_EQ(std::get<agent::Effects>(refused).size(), 2u);
  EXPECT_EQ(std::get<agent::Send>(std::get<agent::Effects>(refused)[1]).frame,
            (Frame{1, frame::CallRefused{"c3", "too_large"}}));
  CallRequest nothing = search("c4", "k1", "/home/ana");
  // A known size of zero differs from an unknown one and fits even when nothing is left.
  nothing.result_bound = 0;
  ASSERT_TRUE(std::holds_alternative<CallPlan>(a.begin_call(nothing, kNow)));
  (void)a.finish_call("c4", CallOutcome{CallOutcome::Result{std::string(64, '0'), std::nullopt, 0, false}}, kNow);

  EXPECT_TRUE(a.call_live("c1"));
  // c3 was refused at the start, so it never became a running call.
  EXPECT_FALSE(a.call_live("c3"));
  (void)a.finish_call("c1", CallOutcome{CallOutcome::Result{std::string(64, '0'), "x", 500, false}}, kNow);
  // From {1, 400}, c4 added a call and no bytes, and c1 a call and 500 bytes. c2 is still running
  // and not yet counted.
  EXPECT_EQ(a.state.held[0].usage, (Usage{3, 900}));
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 0u) << "c2 still keeps its 100";
  (void)a.finish_call("c2", CallOutcome{CallOutcome::Failure{"platform_failed"}}, kNow);
  // The failed c2 is not charged: 1000 - 900 used, with nothing kept any more, leaves 100.
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 100u) << "what a call kept comes back when it ends";

  CallRequest file = search("c5", "k1", "/home/ana");
  file.result_bound = 60;
  ASSERT_TRUE(std::holds_alternative<CallPlan>(a.begin_call(file, kNow)));
  EXPECT_EQ(a.bytes_left(a.state.held[0]), 40u) << "a known size is kept from the start";
  a.on_frame(Frame{1, frame::Revoked{"k1", std::nullopt}}, kNow);
  EXPECT_FALSE(a.call_live("c5")) << "a withdrawn consent's call may return nothing";
  // The 10 bytes would fit in the 60 kept for c5; the withdrawal is what refuses them.
  EXPECT_EQ(a.reserve_result("c5", 10).value_or(Refusal("", "")).code, "revoked");

  // What a running call keeps survives the state file.
  const AgentState back = json::from_text<AgentState>(json::to_text(a.state));
  // c5 is the one call still in the list, since the withdrawal does not remove a running call; c1,
  // c2 and c4 have ended.
  EXPECT_EQ(back.inflight.at(0).reserved, 60u);
}

// A policy frame's legal roots: kept once each, in order; a frame over the caps is refused whole.
TEST(CapabilityAgentCalls, PolicyFramesAreCappedAndKeepEachRootOnce) {
  Agent a = make_agent();
  frame::Policy policy;
  // "/legal/b/" loses its slash and then equals "/legal/b", so four entries become two, in the
  // order they first appear. Sending the same frame twice adds nothing.
  policy.legal_roots = {"/legal/a", "/legal/b/", "/legal/a", "/legal/b"};
  a.on_frame(Frame{1, policy}, kNow);
  a.on_frame(Frame{1, policy}, kNow);
  EXPECT_EQ(a.config.legal_roots, (std::vector<std::string>{"/legal/a", "/legal/b"}));

  frame::Policy over;
  // The <= makes one root more than the cap.
  for (std::size_t i = 0; i <= agent::kMaxLegalRoots; ++i) over.legal_roots.push_back("/r/" + std::to_string(i));
  // This rule is within its own cap, but it must be dropped with the rest of the frame.
  over.path_rules = {{"/data", "W"}};
  a.on_frame(Frame{1, over}, kNow);
  // The two roots from the earlier frame stay as they were.
  EXPECT_EQ(a.config.legal_roots.size(), 2u);
  EXPECT_TRUE(a.config.path_rules.empty());
  frame::Policy rules;
  // One rule too many, all of them alike: the count is taken before any repeats could be merged.
  rules.path_rules.assign(agent::kMaxPathRules + 1, PathRule{"/data", "W"});
  a.on_frame(Frame{1, rules}, kNow);
  EXPECT_TRUE(a.config.path_rules.empty());
}

}  // namespace
}  // namespace vesk::kit::device_caps
