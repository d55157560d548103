// The welcome script's records, read from the server's JSON, and the pending and step-line rules.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "src/json_text.h"
#include "src/principal/principal_onboarding.h"
#include "tests/support/api_fakes.h"

namespace {

using kestrin::KestrinError;
using kestrin::Onboarding;
using kestrin::OnboardingScript;
using kestrin::OnboardingStep;
using kestrin_test::kestrin_error_of;
namespace onboarding = kestrin::principal_onboarding;

constexpr const char* kMinimalScript = R"({"skip":"Skip","steps":[],"ask":{},"finish":{}})";

TEST(OnboardingTest, AbsentKeysReadAsTheirDefaults) {
  const Onboarding o = kestrin::from_json<Onboarding>(std::string(R"({"script":)") + kMinimalScript + "}");
  EXPECT_EQ(o.state, "new");
  EXPECT_EQ(o.step, 0);
  EXPECT_TRUE(onboarding::pending(o));
  EXPECT_EQ(o.script.version, 1);
  EXPECT_EQ(o.script.persona, "personal");
  EXPECT_EQ(o.script.name, "");
  EXPECT_EQ(o.script.skip, "Skip");
  EXPECT_EQ(o.script.ask, kestrin::OnboardingAsk{});
  EXPECT_EQ(o.script.finish, kestrin::OnboardingFinish{});

  const OnboardingScript s = onboarding::script_parse(
      R"({"version":3,"persona":"team","name":"Orik","skip":"s","steps":[{},{"id":"a","say":["x","y"],)"
      R"("say_phone":null,"code":"ls","reply":"Next","extra":{"deep":[1]}}],"ask":{"example":"e","other":"o",)"
      R"("enough":"n","reply":"r","raised":"q"},"finish":{"line":"l","skipped_line":"k","start_with":["a"],)"
      R"("again":"g"},"unknown":true})");
  EXPECT_EQ(s.version, 3);
  EXPECT_EQ(s.persona, "team");
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0], OnboardingStep{});
  EXPECT_EQ(s.steps[1], (OnboardingStep{"a", {"x", "y"}, std::nullopt, "ls", "Next"}));
  EXPECT_EQ(s.ask, (kestrin::OnboardingAsk{"e", "o", "n", "r", "q"}));
  EXPECT_EQ(s.finish, (kestrin::OnboardingFinish{"l", "k", {"a"}, "g"}));
}

TEST(OnboardingTest, BadScriptsFailWithTheReadersMessage) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"skip":"s","steps":[],"ask":{}})", "finish"},
      {R"({})", "skip"},
      {R"({"steps":[],"ask":{}})", "skip"},
      {R"({"skip":"s","skip":"t","steps":[],"ask":{},"finish":{}})", "duplicate field"},
      {R"({"skip":"s","steps":[{"say":null}],"ask":{},"finish":{}})", "invalid type"},
      {R"({"skip":null,"steps":[],"ask":{},"finish":{}})", "invalid type"},
      {R"({"skip":"s","steps":[],"ask":{},"finish":{}} x)", "trailing"},
      {R"({"skip":"s")", ""},
      // The script is one JSON object: its members in field order as an array are refused.
      {R"([1,"personal","","s",[],{},{}])", "invalid type: sequence, expected struct OnboardingScript at line 1, column 1"},
  };
  for (const auto& [json, words] : rows) {
    const KestrinError e = kestrin_error_of([&, &json = json] { onboarding::script_parse(json); });
    ASSERT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << json << ": " << e.display();
    EXPECT_NE(std::get<KestrinError::Json>(e.value).detail.find(words), std::string::npos)
        << json << ": " << e.display();
  }
  // So is the welcome the principal client reads, and the script inside it.
  for (const std::string& text : {std::string(R"([)") + kMinimalScript + R"(,"done",2])",
                                   std::string(R"({"script":["s",[],{},{}]})")}) {
    const KestrinError e = kestrin_error_of([&] { kestrin::from_json<Onboarding>(text); });
    ASSERT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << text << ": " << e.display();
    EXPECT_NE(std::get<KestrinError::Json>(e.value).detail.find("invalid type: sequence"), std::string::npos)
        << text << ": " << e.display();
  }
}

TEST(OnboardingTest, OnlyNewAndInProgressArePending) {
  const std::pair<const char*, bool> rows[] = {
      {"new", true},          {"in_progress", true}, {"done", false}, {"skipped", false},
      {"In_progress", false}, {"NEW", false},        {"", false},
  };
  for (const auto& [state, pending] : rows) {
    Onboarding o;
    o.state = state;
    EXPECT_EQ(onboarding::pending(o), pending) << state;
  }
}

TEST(OnboardingTest, StepLinesFollowThePhoneFlag) {
  OnboardingStep both{"", {"say 1", " say 2 "}, std::vector<std::string>{"phone"}, std::nullopt, ""};
  OnboardingStep no_phone{"", {"say"}, std::nullopt, std::nullopt, ""};
  OnboardingStep empty_phone{"", {"say"}, std::vector<std::string>{}, std::nullopt, ""};
  EXPECT_EQ(onboarding::step_lines(both, true), std::vector<std::string>{"phone"});
  EXPECT_EQ(onboarding::step_lines(both, false), (std::vector<std::string>{"say 1", " say 2 "}));
  EXPECT_EQ(onboarding::step_lines(no_phone, true), std::vector<std::string>{"say"});
  EXPECT_EQ(onboarding::step_lines(empty_phone, true), std::vector<std::string>{});
  EXPECT_EQ(onboarding::step_lines(empty_phone, false), std::vector<std::string>{"say"});
}

}  // namespace
