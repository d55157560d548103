#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1700000000;

Agent make_agent() { return testing::make_agent("/Users/ana"); }

VerifiedEvent grant(std::int64_t expires_at) {
  return VerifiedEvent{"g", std::string(kOwnerKey), kNow - 100, kAppDataKind,
                       {{"purpose", "vesk-grant"},
                        {"d", "grant:g-1"},
                        {"p", std::string(kPersonKey)},
                        {"state", "active"},
                        {"exp", std::to_string(expires_at)},
                        {"cap", "device.request"},
                        {"cap", "device.family:files"},
                        {"cap", "device.family:link"}}};
}

Request request(std::string id, std::string cap, Resource res) {
  Request r;
  r.request_id = std::move(id);
  r.principal_hex = std::string(kPersonKey);
  r.acting_device = std::string(kDeviceKey);
  r.acting_name = "Mac";
  r.session = "claude7";
  r.session_label = "Claude";
  r.session_class = SessionClass::owner_interactive;
  r.task = "t";
  r.why_source = WhySource::person_message;
  r.why = "find my notes";
  r.cap = std::move(cap);
  r.res = std::move(res);
  return r;
}

std::vector<std::string> kinds(const agent::Effects& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    std::ostringstream s;
    s << e;
    out.push_back(s.str().substr(0, s.str().find('(')));
  }
  return out;
}

EventSigner signer(std::function<void(Tags&)> alter = {}) {
  return [alter](const Tags& tags, std::int64_t at) -> Result<SignedEvent> {
    Tags t = tags;
    if (alter) alter(t);
    return SignedEvent{VerifiedEvent{"ev1", std::string(kDeviceKey), at, kAppDataKind, t}, "{\"id\":\"ev1\"}"};
  };
}

TEST(CapabilityAgentRequests, PromptShowsAndKeysTheCanonicalResource) {
  Agent a = make_agent();
  const auto shown = a.on_consent_request(
      request("r1", "device.files.search", Resource::Folder{"/Users/ana/Public/../Documents", ""}), grant(kNow + 9000),
      kNow);
  ASSERT_EQ(kinds(shown), (std::vector<std::string>{"Audit", "ShowPrompt"}));
  EXPECT_EQ(std::get<agent::ShowPrompt>(shown[1]).view.resource, "Folder /Users/ana/Documents");
  EXPECT_EQ(std::get<agent::Audit>(shown[0]).row.detail.if_object()->at("subject"), json::Value(Resource(Resource::Folder{"/Users/ana/Documents", ""}).subject()));
  ASSERT_EQ(a.state.pending.size(), 1u);
  EXPECT_EQ(a.state.pending[0].request.res, (Resource{Resource::Folder{"/Users/ana/Documents", ""}}));

  const auto again = a.on_consent_request(
      request("r2", "device.files.search", Resource::Folder{"/Users/ana//Documents/", ""}), grant(kNow + 9000), kNow);
  ASSERT_EQ(kinds(again), (std::vector<std::string>{"Audit", "Send"}));
  EXPECT_EQ(std::get<agent::Audit>(again[0]).row.detail.if_object()->at("code"), json::Value("suppressed"));
}

// The fourth prompt of a session within the hour: its row names the verdict in lower case, its reply says cooldown.
TEST(CapabilityAgentRequests, ARateLimitedRequestIsAuditedAsRatelimited) {
  Agent a = make_agent();
  for (const char* id : {"r1", "r2", "r3"}) {
    const auto shown = a.on_consent_request(
        request(id, "device.files.read", Resource::File{std::string("/Users/ana/") + id}), grant(kNow + 9000), kNow);
    ASSERT_EQ(kinds(shown), (std::vector<std::string>{"Audit", "ShowPrompt"})) << id;
  }
  const auto limited = a.on_consent_request(request("r4", "device.files.read", Resource::File{"/Users/ana/r4"}),
                                            grant(kNow + 9000), kNow + 30);
  ASSERT_EQ(kinds(limited), (std::vector<std::string>{"Audit", "Send"}));
  const Row& row = std::get<agent::Audit>(limited[0]).row;
  EXPECT_EQ(row.action, "device.refused");
  EXPECT_EQ(row.detail.if_object()->at("code"), json::Value("ratelimited"));
  EXPECT_NE(std::get<agent::Send>(limited[1]).frame.to_json().find(R"("outcome":"cooldown")"), std::string::npos);
}

TEST(CapabilityAgentRequests, ASecondPromptUnderAWaitingIdIsRefusedWithoutAReply) {
  Agent a = make_agent();
  a.on_consent_request(request("r1", "device.files.read", Resource::File{"/Users/ana/a.txt"}), grant(kNow + 9000), kNow);
  const AgentState before = a.state;
  const auto second =
      a.on_consent_request(request("r1", "device.link.open", Resource::Url{"https://example.org/"}), grant(kNow + 9000), kNow);
  ASSERT_EQ(kinds(second), (std::vector<std::string>{"Audit"}));
  const Row& row = std::get<agent::Audit>(second[0]).row;
  EXPECT_EQ(row.action, "device.refused");
  EXPECT_EQ(row.detail.if_object()->at("code"), json::Value("bad_request"));
  EXPECT_EQ(row.detail.if_object()->at("detail"), json::Value("a prompt with this id is waiting already"));
  EXPECT_EQ(a.state.pending, before.pending);
  EXPECT_EQ(a.state.gate, before.gate);
}

TEST(CapabilityAgentRequests, RefusalsBeforeTheGate) {
  struct Row {
    std::string name;
    Request req;
    std::optional<VerifiedEvent> grant;
    std::string code;
  };
  Request other_device = request("r", "device.files.read", Resource::File{"/Users/ana/a"});
  other_device.acting_device += "0";
  Request upper = request("r", "device.files.read", Resource::File{"/Users/ana/a"});
  for (auto& ch : upper.acting_device) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Request heal = request("r", "device.files.read", Resource::File{"/Users/ana/a"});
  heal.session = "  heal-1";
  const std::vector<Row> rows = {
      {"other device", other_device, grant(kNow + 9000), "not_this_device"},
      {"device key in upper case", upper, grant(kNow + 9000), "show"},
      {"autonomous name", heal, grant(kNow + 9000), "needs_you"},
      {"unknown cap before no grant", request("r", "device.nope", Resource::File{"/a"}), std::nullopt, "unknown_function"},
      {"no grant", request("r", "device.files.read", Resource::File{"/Users/ana/a"}), std::nullopt, "no_ceiling"},
      {"outside ceiling", request("r", "device.clipboard.read", Resource::Clipboard{}), grant(kNow + 9000),
       "outside_ceiling"},
  };
  for (const auto& row : rows) {
    Agent a = make_agent();
    const auto effects = a.on_consent_request(row.req, row.grant, kNow);
    if (row.code == "show") {
      EXPECT_EQ(kinds(effects), (std::vector<std::string>{"Audit", "ShowPrompt"})) << row.name;
      continue;
    }
    ASSERT_EQ(kinds(effects), (std::vector<std::string>{"Audit", "Send"})) << row.name;
    EXPECT_EQ(std::get<agent::Audit>(effects[0]).row.detail.if_object()->at("code"), json::Value(row.code)) << row.name;
    EXPECT_TRUE(a.state.pending.empty());
    EXPECT_TRUE(a.state.gate.sessions.empty()) << row.name;
  }
}

TEST(CapabilityAgentRequests, AnswersHoldOnlyWhatWasAllowed) {
  struct Row {
    std::int64_t ceiling_exp;
    Choice choice;
    std::function<void(Tags&)> alter;
    std::optional<std::int64_t> held_exp;  // none: nothing held
    std::string last_kill_switch;
  };
  const std::vector<Row> rows = {
      {kNow + 300, Choice::allow_once, {}, kNow + 300, "KillSwitch(false)"},
      {kNow + 10000, Choice::allow_once, {}, kNow + 600, "KillSwitch(false)"},
      {kNow + 100000, Choice::for_this_task, {}, kNow + 86400, "KillSwitch(true)"},
      {kNow + 10000, Choice::dont_allow, {}, std::nullopt, "KillSwitch(false)"},
      {kNow + 10000, Choice::allow_once,
       [](Tags& t) {
         for (auto& tag : t)
           if (tag[0] == "exp") tag[1] = std::to_string(kNow + 500);
       },
       std::nullopt, "KillSwitch(false)"},
  };
  for (const auto& row : rows) {
    Agent a = make_agent();
    a.on_consent_request(request("r1", "device.files.read", Resource::File{"/Users/ana/a.txt"}), grant(row.ceiling_exp),
                         kNow);
    ASSERT_EQ(a.state.pending.size(), 1u);
    const auto effects = a.answer("r1", row.choice, "c-1", kNow, signer(row.alter));
    ASSERT_EQ(kinds(effects), (std::vector<std::string>{"DismissPrompt", "Audit", "Send", "KillSwitch"}));
    std::ostringstream last;
    last << effects[3];
    EXPECT_EQ(last.str(), row.last_kill_switch);
    EXPECT_TRUE(a.state.pending.empty());
    if (row.held_exp) {
      ASSERT_EQ(a.state.held.size(), 1u);
      EXPECT_EQ(a.state.held[0].consent.expires_at, *row.held_exp);
      EXPECT_EQ(a.state.held[0].consent.max_bytes, 67108864u);
    } else {
      EXPECT_TRUE(a.state.held.empty());
    }
    EXPECT_TRUE(a.answer("r1", Choice::allow_once, "c-2", kNow, signer()).empty());
  }
  Agent refused = make_agent();
  refused.on_consent_request(request("r1", "device.files.read", Resource::File{"/Users/ana/a.txt"}), grant(kNow + 900), kNow);
  const auto effects = refused.answer("r1", Choice::for_this_task, "c-1", kNow, [](const Tags&, std::int64_t) -> Result<SignedEvent> {
    return Refusal("sign_failed", "the key is locked");
  });
  ASSERT_EQ(kinds(effects), (std::vector<std::string>{"DismissPrompt", "Audit", "Send", "KillSwitch"}));
  EXPECT_EQ(std::get<agent::Audit>(effects[1]).row.detail.if_object()->at("code"), json::Value("sign_failed"));
  EXPECT_TRUE(refused.state.held.empty());
}

}  // namespace
}  // namespace vesk::kit::device_caps
