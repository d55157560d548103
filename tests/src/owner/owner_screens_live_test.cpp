// The owner-screens object in live mode: each method is one call of the client, its answer and its failure
// unchanged, against the scripted server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/owner/owner_screens_object.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::KestrinError;
using kestrin::OwnerScreens;

class OwnerScreensLive : public kestrin_test::ApiPeerSuite {
 protected:
  // The client gets its pacing from clock_, so any pause it takes is recorded there and
  // EachMethodIsOneRequest can check that there was none.
  vesk::kit::ffi::Ref<OwnerScreens> screens() {
    return OwnerScreens::live(kestrin::KestrinApi::with_pacing(
        peer_->base(), std::make_shared<kestrin_test::FakeTokens>(), clock_.pacing()));
  }
  kestrin_test::FakeClock clock_;
};

// One method of the screens object with the request it must produce: the HTTP method, the target
// including its query, and the exact body, empty for a GET.
struct Call {
  const char* method;
  const char* target;
  const char* body;
  std::function<void(const OwnerScreens&)> call;
};

// Both loops below share this table, so a new screens method added here is checked for its request
// and for its failure. The bodies are compared as text, so they must list their members in the
// order sent, which is alphabetical.
std::vector<Call> calls() {
  kestrin::GateAnswer answer;
  answer.id = "g1";
  answer.dismiss = true;
  return {
      {"GET", "/api/gates", "", [](const OwnerScreens& s) { s.gates(); }},
      {"POST", "/api/gates/answer", R"({"dismiss":true,"id":"g1","label":null,"other":null})",
       [answer](const OwnerScreens& s) { s.answer_gate(answer); }},
      {"POST", "/api/gates/session", R"({"id":"g1"})", [](const OwnerScreens& s) { s.open_gate_session("g1"); }},
      {"GET", "/api/office/asks", "", [](const OwnerScreens& s) { s.office(); }},
      {"POST", "/api/office/asks/done", R"({"code":"abc"})", [](const OwnerScreens& s) { s.office_done("abc"); }},
      {"GET", "/api/queues", "", [](const OwnerScreens& s) { s.queues(); }},
      {"PATCH", "/api/queues", R"({"pool":"ops","round_minutes":-3})",
       [](const OwnerScreens& s) { s.set_round_minutes("ops", -3); }},
      {"GET", "/api/notifications?limit=150", "", [](const OwnerScreens& s) { s.notifications(); }},
      {"POST", "/api/notifications/read", R"({"all":false,"ids":["n1"]})",
       [](const OwnerScreens& s) { s.mark_notes_read({"n1"}, false); }},
      {"POST", "/api/notifications/dismiss", R"({"all":true,"ids":[]})",
       [](const OwnerScreens& s) { s.dismiss_notes({}, true); }},
      {"POST", "/api/calendar/items/reschedule", R"({"id":"c1","preview":true,"when":" 9am "})",
       [](const OwnerScreens& s) { s.reschedule_reminder("c1", " 9am ", true); }},
      {"POST", "/api/calendar/items/session", R"({"id":"c1"})",
       [](const OwnerScreens& s) { s.open_reminder_session("c1"); }},
      {"GET", "/api/calendar/agenda?view=month&date=2026-03-01", "",
       [](const OwnerScreens& s) { s.agenda("month", "2026-03-01"); }},
      {"POST", "/api/calendar/items/occurrence",
       R"({"action":"move","id":"i1","occurrence":"o1","preview":false,"when":"fri"})",
       [](const OwnerScreens& s) { s.change_occurrence("i1", "o1", "move", "fri", false); }},
  };
}

TEST_F(OwnerScreensLive, EachMethodIsOneRequest) {
  const auto s = screens();
  for (const Call& c : calls()) {
    SCOPED_TRACE(c.target);
    // Starts each round with an empty record, so that the count of one and sent[0] refer to this
    // call alone.
    peer_->reset();
    // The script is keyed by the path without its query. Without a question mark find gives npos,
    // and substr then returns the whole target.
    const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    // An empty object is enough for each of these calls, because their answers treat absent
    // members as defaults.
    peer_->script(c.method, path, 200, "{}");
    c.call(*s);
    const auto sent = peer_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].body, c.body);
  }
  // Checked after the loop, so it covers the whole table: no call waited before or after its
  // request.
  EXPECT_EQ(clock_.pauses().size(), 0u);
}

TEST_F(OwnerScreensLive, AFailureComesBackUnchanged) {
  const auto s = screens();
  for (const Call& c : calls()) {
    SCOPED_TRACE(c.target);
    peer_->reset();
    const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    // The body "down" is not JSON. The status has to be looked at first, or this would surface as
    // a JSON error and not as an Api one.
    peer_->script(c.method, path, 500, "down");
    // The call runs inside a lambda so that the helper can catch what it throws and hand the error
    // back for inspection.
    const KestrinError e = kestrin_test::kestrin_error_of([&] { c.call(*s); });
    const auto* api = std::get_if<KestrinError::Api>(&e.value);
    ASSERT_NE(api, nullptr) << e.display();
    EXPECT_EQ(api->status, 500);
  }
}

TEST_F(OwnerScreensLive, AnswersComeBackUnchangedAndAMalformedGateKeepsNothing) {
  const auto s = screens();
  const std::string gates = R"({"gates":[{"id":"g1","question":"Send?","session":"x"},{"id":"g2","urgent":true}]})";
  peer_->script("GET", "/api/gates", 200, gates);
  // Parsing the same text directly gives the expected value, so the test shows that the screens
  // object adds, drops and reorders nothing.
  EXPECT_EQ(s->gates(), kestrin::from_json<kestrin::GatesResponse>(gates).gates);
  peer_->script("POST", "/api/gates/answer", 200, R"({"ok":true,"status":"relaying","note":"n"})");
  EXPECT_EQ(s->answer_gate(kestrin::GateAnswer{}), (kestrin::GateAnswerResult{true, "relaying", "n"}));
  // From here on this answer replaces the one scripted earlier for the same address. Its first
  // gate is well formed; the second has a string where a boolean belongs.
  peer_->script("GET", "/api/gates", 200, R"({"gates":[{"id":"g1"},{"id":"g2","urgent":"yes"}]})");
  const KestrinError e = kestrin_test::kestrin_error_of([&] { s->gates(); });
  // The call throws, so the caller does not receive g1 by itself: a partial list could hide that a
  // gate is missing.
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
}

TEST_F(OwnerScreensLive, HasNoFixtureSide) {
  const auto s = screens();
  // In live mode the fixture queries still answer, with false, zero or an empty optional, so
  // callers may ask without checking the mode first.
  EXPECT_FALSE(s->is_fixture());
  EXPECT_EQ(s->effect_count(), 0u);
  EXPECT_EQ(s->fixture_chat("s1"), std::nullopt);
  EXPECT_EQ(s->fixture_screen("s1"), std::nullopt);
  // Those answers come from the object itself; none of the calls above reached the server.
  EXPECT_EQ(peer_->requests().size(), 0u);
}

}  // namespace
