// The agent as (state, input, now) → (effects, state after): each step applies one operation to the state the
// script has reached and lists the exact effects and how the state changed; scripts replay steps in sequence.
// The events the agent's signer makes with the device key verify under nostr-tools.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

constexpr std::int64_t N = 1'700'000'000;

enum class Sign { signs, refuses, alters_exp };

struct FrameIn {
  std::string text;
};
struct RequestIn {
  Request request;
  std::optional<std::int64_t> grant_exp;  // none: no grant
};
struct AnswerIn {
  std::string request_id;
  Choice choice;
  std::string consent_id;
  Sign sign = Sign::signs;
};
struct CallIn {
  CallRequest call;
  std::optional<CallPlan> plan;  // the plan begin_call must give; none: effects
};
struct FinishIn {
  std::string call_id;
  CallOutcome outcome;
};
struct TickIn {};
struct RevokeIn {
  std::string consent_id;
  Sign sign = Sign::signs;
};
struct StopIn {
  Sign sign = Sign::signs;
};
using Input = std::variant<FrameIn, RequestIn, AnswerIn, CallIn, FinishIn, TickIn, RevokeIn, StopIn>;

struct Step {
  std::string name;
  Input input;
  std::int64_t now;
  std::vector<std::string> effects;
  // What the step changes in the state, beyond the local chain (which the rows rehash).
  std::function<void(AgentState&)> change = [](AgentState&) {};
};

VerifiedEvent grant(std::int64_t expires_at) {
  return VerifiedEvent{"g", std::string(kOwnerKey), N - 100, kAppDataKind,
                       {{"purpose", "vesk-grant"}, {"d", "grant:g-1"}, {"p", std::string(kPersonKey)},
                        {"state", "active"}, {"exp", std::to_string(expires_at)}, {"cap", "device.request"},
                        {"cap", "device.family:files"}}};
}

EventSigner fake_signer(Sign sign) {
  return [sign](const Tags& tags, std::int64_t at) -> Result<SignedEvent> {
    if (sign == Sign::refuses) return Refusal("signer", "locked");
    Tags t = tags;
    if (sign == Sign::alters_exp)
      for (auto& tag : t)
        if (tag[0] == "exp") tag[1] = "1";
    return SignedEvent{VerifiedEvent{"e", std::string(kDeviceKey), at, kAppDataKind, t}, "ev:" + t[1][1]};
  };
}

// Effects as texts: frames by their JSON, rows by actor, action, subject and detail.
std::string text_of(const agent::Effect& e) {
  if (const auto* a = std::get_if<agent::Audit>(&e))
    return "Audit " + a->row.actor + " " + a->row.action + " " + a->row.subject + " " +
           audit::canonical_detail(a->row.detail);
  std::ostringstream s;
  s << e;
  return s.str();
}

agent::Effects apply(Agent& a, const Input& input, std::int64_t now) {
  return std::visit(
      [&](const auto& in) -> agent::Effects {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, FrameIn>) {
          const auto frame = Frame::from_json(in.text);
          EXPECT_TRUE(frame) << in.text;
          return frame ? a.on_frame(*frame, now) : agent::Effects{};
        } else if constexpr (std::is_same_v<T, RequestIn>) {
          return a.on_consent_request(in.request, in.grant_exp ? std::optional(grant(*in.grant_exp)) : std::nullopt,
                                      now);
        } else if constexpr (std::is_same_v<T, AnswerIn>) {
          return a.answer(in.request_id, in.choice, in.consent_id, now, fake_signer(in.sign));
        } else if constexpr (std::is_same_v<T, CallIn>) {
          auto begun = a.begin_call(in.call, now);
          if (auto* plan = std::get_if<CallPlan>(&begun)) {
            EXPECT_EQ(std::optional(*plan), in.plan);
            return {};
          }
          EXPECT_FALSE(in.plan) << "no plan given";
          return std::get<agent::Effects>(begun);
        } else if constexpr (std::is_same_v<T, FinishIn>) {
          return a.finish_call(in.call_id, in.outcome, now);
        } else if constexpr (std::is_same_v<T, TickIn>) {
          return a.tick(now);
        } else if constexpr (std::is_same_v<T, RevokeIn>) {
          return a.revoke(in.consent_id, now, fake_signer(in.sign));
        } else {
          return a.stop_everything(now, fake_signer(in.sign));
        }
      },
      input);
}

// Replays the steps from `start`; each step's effects and state after are checked, every row rehashed.
void replay(const std::string& script, Agent a, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(script + ": " + step.name);
    AgentState expected = a.state;
    step.change(expected);
    const agent::Effects effects = apply(a, step.input, step.now);
    std::vector<std::string> texts;
    Chain chain = expected.local;
    for (const auto& e : effects) {
      texts.push_back(text_of(e));
      if (const auto* row = std::get_if<agent::Audit>(&e)) {
        EXPECT_EQ(row->row.prev_hash, chain.head);
        EXPECT_EQ(row->row.hash, audit::audit_hash(row->row.prev_hash, row->row.at, row->row.actor, row->row.action,
                                                   row->row.subject, row->row.detail));
        chain = Chain{row->row.hash, chain.count + 1};
      }
    }
    expected.local = chain;
    EXPECT_EQ(texts, step.effects);
    EXPECT_EQ(a.state, expected);
  }
}

Request read_request(std::string id, std::int64_t) {
  Request r;
  r.request_id = std::move(id);
  r.principal_hex = std::string(kPersonKey);
  r.acting_device = std::string(kDeviceKey);
  r.acting_name = "Mac";
  r.session = "claude7";
  r.session_label = "Claude";
  r.session_class = SessionClass::owner_interactive;
  r.task = "t";
  r.why_source = WhySource::task_title;
  r.why = "notes";
  r.cap = "device.files.read";
  r.res = Resource::File{"/Users/ana/a.txt"};
  return r;
}

const std::string kActor = "device:" + std::string(kDeviceKey).substr(0, 12);
const std::string kParties = R"("acting_device":")" + std::string(kDeviceKey) + R"(",)";
const std::string kPrincipal = R"("principal":")" + std::string(kPersonKey) + R"(","requesting_device":null,)";

TEST(CapabilityAgentTable, ThePingAndAnUnknownFrame) {
  replay("frames", make_agent("/Users/ana"),
         {{"ping", FrameIn{R"({"v":1,"type":"ping","at":42})"}, N, {R"(Send({"v":1,"type":"pong","at":42}))"}},
          {"unknown type", FrameIn{R"({"v":9,"type":"later","x":1})"}, N, {}},
          {"policy", FrameIn{R"({"v":1,"type":"policy","legal_roots":[],"path_rules":[]})"}, N, {}}});
}

TEST(CapabilityAgentTable, AnAllowOnceConsentFromPromptToRevocation) {
  const std::string device(kDeviceKey), person(kPersonKey);
  const std::string parties = R"("acting_device":")" + device + R"(","cap":"device.files.read",)";
  const std::string principal = R"("principal":")" + person + R"(","requesting_device":null,"session":"claude7",)";
  const Resource file = Resource::File{"/Users/ana/a.txt"};
  // The host found the file 2 bytes long: that much is kept for the call while it runs.
  const CallRequest call{"k1", "c-1", "device.files.read", file, "claude7", "t", false, "/Users/ana/a.txt", 2};
  const CallPlan plan{"k1", "device.files.read", "/Users/ana/a.txt", file, 67108864, true};
  // allow_once answered at N+1 under a ceiling of N+10000: ten minutes, one call.
  const Held held = json::from_text<Held>(
      R"({"consent":{"consent_id":"c-1","principal_hex":")" + person + R"(","device_hex":")" + device +
      R"(","requesting_hex":null,"ceiling":"g-1","session":"claude7","task":"t","cap":"device.files.read",)"
      R"("tier":"R1","res":{"kind":"file","path":"/Users/ana/a.txt"},"scope":"once","max_calls":1,)"
      R"("max_bytes":67108864,"expires_at":1700000601,"egress":[],"signer_hex":")" + device +
      R"(","created_at":1700000001,"event_id":"e"},"event_json":"ev:consent:c-1","class":"owner_interactive",)"
      R"("usage":{"calls":0,"bytes":0},"revoked":false,"inflight":0})");
  const std::string label = R"({"acting_device":")" + device +
                            R"(","cap":"device.files.read","subject":"/Users/ana/a.txt","compartment":"D",)"
                            R"("taint":"device_data","sha256":")" + std::string(64, 'a') + "\"}";
  replay(
      "allow once", make_agent("/Users/ana"),
      {
          {"the request is shown",
           RequestIn{read_request("r1", N), N + 10000},
           N,
           {"Audit claude7 device.prompt_shown r1 {" + parties + R"("ceiling":"g-1",)" + principal +
                R"("subject":"/Users/ana/a.txt","task":"t"})",
            "ShowPrompt(r1)"},
           [](AgentState& s) {
             s.pending.push_back(Pending{read_request("r1", N), N, "g-1",
                                         Ceiling{true, {"device.request", "device.family:files"}, N + 10000}});
             s.gate.sessions["claude7"].shown = {N};
             s.gate.sessions["claude7"].pending = request_key(read_request("r1", N));
           }},
          {"allow once at N+1 under a ceiling of N+10000: exp N+601",
           AnswerIn{"r1", Choice::allow_once, "c-1"},
           N + 1,
           {"DismissPrompt(r1)",
            "Audit " + kActor + " device.decision c-1 {" + parties + R"("choice":"allow_once","exp":1700000601,)" +
                R"("principal":")" + person +
                R"(","requesting_device":null,"scope":"once","session":"claude7","task":"t"})",
            R"(Send({"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":"ev:consent:c-1","outcome":null}))",
            "KillSwitch(false)"},
           [&](AgentState& s) {
             s.pending.clear();
             s.gate.sessions["claude7"].pending.reset();
             s.held.push_back(held);
           }},
          {"the call runs",
           CallIn{call, plan},
           N + 2,
           {},
           [&](AgentState& s) {
             s.held[0].inflight = 1;
             s.inflight.push_back(
                 Inflight{"k1", "c-1", "claude7", "t", file, 2});  // the file's size, kept while it runs
           }},
          {"its result",
           FinishIn{"k1", CallOutcome{CallOutcome::Result{std::string(64, 'a'), "hi", 2, false}}},
           N + 3,
           {"Audit claude7 device.result k1 {" + parties + R"("compartment":"D",)" + principal + R"("sha256":")" +
                std::string(64, 'a') + R"(","size":2,"subject":"/Users/ana/a.txt","taint":"device_data","task":"t"})",
            R"(Send({"v":1,"type":"call_result","call_id":"k1","label":)" + label +
                R"(,"size":2,"inline":"hi","handle_upload":null,"usage":{"calls":1,"bytes":2}}))",
            "KillSwitch(false)"},
           [](AgentState& s) {
             s.held[0].inflight = 0;
             s.held[0].usage = Usage{1, 2};
             s.inflight.clear();
           }},
          {"a second call: used up",
           CallIn{CallRequest{"k12", "c-1", call.cap, file, "claude7", "t", false, "/Users/ana/a.txt", std::nullopt},
                  std::nullopt},
           N + 4,
           {"Audit claude7 device.refused k12 {" + parties +
                R"("code":"used_up","consent":"c-1","detail":"the consent has no calls left",)" + principal +
                R"("task":"t"})",
            R"(Send({"v":1,"type":"call_refused","call_id":"k12","code":"used_up"}))"}},
          {"revoked",
           RevokeIn{"c-1"},
           N + 5,
           {"Audit " + kActor + " device.revoke c-1 {" + kParties + kPrincipal +
                R"("session":"claude7","signed":true,"task":"t"})",
            R"(Send({"v":1,"type":"revoked","consent_id":"c-1","revoke_event_json":"ev:revoke:consent:c-1"}))",
            "KillSwitch(false)"},
           [](AgentState& s) { s.held[0].revoked = true; }},
      });
}

// Consent replies, revocations and stop-everything carry events the device key signed; nostr-tools verifies them.
TEST(CapabilityAgentTable, SignedEventsInFramesVerifyUnderNostrTools) {
  const auto key = DeviceKey::from_hex(std::string(kDeviceSecret));
  const EventSigner signer = [&](const Tags& tags, std::int64_t at) -> Result<SignedEvent> {
    json::Value event = json::Value::object();
    event.set("created_at", static_cast<long long>(at));
    event.set("kind", static_cast<long long>(kAppDataKind));
    event.set("tags", tags_json(tags));
    event.set("content", "");
    const std::string text = key->sign_event(json::dump(event));
    const auto verified_event = verified(json::parse(text));
    if (!verified_event) return Refusal("signer", "signed event does not verify");
    return SignedEvent{*verified_event, text};
  };
  Agent a = make_agent("/Users/ana");
  std::vector<std::string> events;
  auto collect = [&](const agent::Effects& effects) {
    for (const auto& e : effects)
      if (const auto* s = std::get_if<agent::Send>(&e)) {
        if (const auto* reply = std::get_if<frame::ConsentReply>(&s->frame.body); reply && reply->consent_event_json)
          events.push_back(*reply->consent_event_json);
        if (const auto* revoked = std::get_if<frame::Revoked>(&s->frame.body); revoked && revoked->revoke_event_json)
          events.push_back(*revoked->revoke_event_json);
        if (const auto* stop = std::get_if<frame::StopEverything>(&s->frame.body))
          events.insert(events.end(), stop->revoke_events_json.begin(), stop->revoke_events_json.end());
      }
  };
  for (const char* id : {"r1", "r2", "r3"}) {
    Request r = read_request(id, N);
    r.session = std::string("claude-") + id;
    a.on_consent_request(r, grant(N + 100000), N);
    collect(a.answer(id, Choice::for_this_task, std::string("c-") + id, N + 1, signer));
  }
  collect(a.revoke("c-r1", N + 2, signer));
  collect(a.stop_everything(N + 3, signer));
  ASSERT_EQ(events.size(), 6u);  // three consents, one revocation, two in stop-everything

  json::Value batch = json::Value::array();
  for (const auto& e : events) {
    json::Value req = json::Value::object();
    req.set("op", "verify");
    req.set("event", json::parse(e));
    batch.push(std::move(req));
  }
  const auto answers = ask_nostr_tools(batch);
  ASSERT_EQ(answers.size(), events.size());
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i].find("ok") ? *answers[i].find("ok") : json::Value(), json::Value(true)) << events[i];
}

}  // namespace
}  // namespace vesk::kit::device_caps
