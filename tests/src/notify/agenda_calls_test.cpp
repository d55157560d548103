// The agenda calls against the scripted server: the paths and bodies as received, and the refusals.
#include <gtest/gtest.h>

#include "src/notify/agenda.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace kestrin {
namespace {

// Each test scripts the replies on peer_ first, then calls through a client aimed at that peer's
// address, and finally reads back either the recorded requests or the returned values.
class AgendaCalls : public kestrin_test::ApiPeerSuite {
 protected:
  vesk::kit::ffi::Ref<KestrinApi> api() const {
    return KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
};

TEST_F(AgendaCalls, ViewAndDateAsSent) {
  // This one scripted reply answers every row below, so count is 1 each time and the rows differ
  // only in the request they produce.
  peer_->script("GET", "/api/calendar/agenda", 200, R"({"card":"agenda","count":1})");
  // An unknown view, including one with other case or a leading space, becomes week, so text like
  // "&x=1" never reaches the query. A date is checked for shape only, four-two-two ASCII digits
  // with dashes: 2026-99-99 is sent, while 2026-1-20 is dropped without an error.
  const struct {
    const char* view;
    std::optional<std::string> date;
    const char* target;
  } rows[] = {
      {"week", "2026-10-20", "/api/calendar/agenda?view=week&date=2026-10-20"},
      {"today", std::nullopt, "/api/calendar/agenda?view=today"},
      {"upcoming", "0000-00-00", "/api/calendar/agenda?view=upcoming&date=0000-00-00"},
      {"WEEK", std::nullopt, "/api/calendar/agenda?view=week"},
      {" week", std::nullopt, "/api/calendar/agenda?view=week"},
      {"range", std::nullopt, "/api/calendar/agenda?view=week"},
      {"", std::nullopt, "/api/calendar/agenda?view=week"},
      {"month&x=1", std::nullopt, "/api/calendar/agenda?view=week"},
      {"month", "2026-1-20", "/api/calendar/agenda?view=month"},
      {"month", "20261020", "/api/calendar/agenda?view=month"},
      {"month", " 2026-10-20", "/api/calendar/agenda?view=month"},
      {"month", "\uff12\uff10\uff12\uff16-10-20", "/api/calendar/agenda?view=month"},
      {"month", "2026-10-20T09:00", "/api/calendar/agenda?view=month"},
      {"month", "2026-99-99", "/api/calendar/agenda?view=month&date=2026-99-99"},
  };
  const auto client = api();
  for (const auto& r : rows) EXPECT_EQ(client->agenda(r.view, r.date).count, 1) << r.view;
  const auto sent = peer_->requests();
  // The count must match before indexing, since requests are paired with rows by position.
  ASSERT_EQ(sent.size(), std::size(rows));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].target, rows[i].target) << i;
    EXPECT_EQ(sent[i].body, "") << i;
  }
}

TEST_F(AgendaCalls, OccurrenceBodiesAsSent) {
  // The reply needs a resolved object because the loop below dereferences it without a check.
  peer_->script("POST", "/api/calendar/items/occurrence", 200,
                R"({"ok":true,"preview":true,"resolved":{"action":"moved","new_starts_local":"Fri 23 Oct"}})");
  // Bodies are compared as exact text, so key order matters as well as content. A when that is
  // missing, empty or only whitespace, the no-break space included, leaves its key out; any other
  // value goes through with its outer spaces kept. The action is passed on as given, even "other".
  const struct {
    const char* action;
    std::optional<std::string> when;
    bool preview;
    const char* body;
  } rows[] = {
      {"move", "   ", false, R"({"action":"move","id":"i","occurrence":"o","preview":false})"},
      {"move", "\u00a0", true, R"({"action":"move","id":"i","occurrence":"o","preview":true})"},
      {"move", std::nullopt, false, R"({"action":"move","id":"i","occurrence":"o","preview":false})"},
      {"move", " at 10 ", true, R"({"action":"move","id":"i","occurrence":"o","preview":true,"when":" at 10 "})"},
      {"cancel", " at 10 ", false,
       R"({"action":"cancel","id":"i","occurrence":"o","preview":false,"when":" at 10 "})"},
      {"other", "", false, R"({"action":"other","id":"i","occurrence":"o","preview":false})"},
  };
  const auto client = api();
  for (const auto& r : rows)
    EXPECT_EQ(client->change_occurrence("i", "o", r.action, r.when, r.preview).resolved->new_starts_local,
              "Fri 23 Oct");
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), std::size(rows));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].target, "/api/calendar/items/occurrence");
    EXPECT_EQ(sent[i].body, rows[i].body) << i;
  }
}

TEST_F(AgendaCalls, Refusals) {
  // Replies in a list are used up one per call, so the calls below must stay in the same order as
  // these entries; adding or moving a call shifts every later expectation.
  peer_->script("GET", "/api/calendar/agenda",
                {{422, R"({"error":"unknown view"})"}, {404, "none"}, {500, "boom"}, {200, ""},
                 {200, R"({"card":"agenda","error":"own words"})"}});
  peer_->script("POST", "/api/calendar/items/occurrence",
                {{404, R"({"error":"occurrence gone"})"}, {422, "in the past"}, {500, "boom"}, {409, "x"},
                 {200, R"({"ok":false,"error":"said no"})"}});
  const auto client = api();
  AgendaCard refused;
  // A 422 with a JSON error becomes an ordinary card whose other fields keep their defaults, not
  // an exception.
  refused.error = "unknown view";
  EXPECT_EQ(client->agenda("week", std::nullopt), refused);
  // Without a JSON error in the body, the message is built from the method, the target with its
  // query, the status and the raw text.
  EXPECT_EQ(client->agenda("week", std::nullopt).error, "GET /api/calendar/agenda?view=week \u2192 404 none");
  // A 500 is thrown as an Api error carrying the status, unlike the 404 and 422 above, which come
  // back as values.
  const KestrinError e500 = kestrin_test::kestrin_error_of([&] { client->agenda("week", std::nullopt); });
  EXPECT_EQ(std::get<KestrinError::Api>(e500.value).status, 500);
  // An empty body with status 200 is a parse failure, so it surfaces as the Json alternative
  // instead of an empty card.
  const KestrinError empty = kestrin_test::kestrin_error_of([&] { client->agenda("week", std::nullopt); });
  EXPECT_NE(std::get_if<KestrinError::Json>(&empty.value), nullptr) << empty.display();
  EXPECT_EQ(client->agenda("week", std::nullopt).error, "own words");

  // The call asks for a preview, yet the refusal comes back with both flags false and only the
  // server's message filled in.
  EXPECT_EQ(client->change_occurrence("i", "o", "move", "x", true),
            (OccurrenceResult{false, false, std::nullopt, "occurrence gone"}));
  EXPECT_EQ(client->change_occurrence("i", "o", "move", "x", true).error,
            "POST /api/calendar/items/occurrence \u2192 422 in the past");
  // 409 is thrown just like 500: of the statuses tried here, only 404 and 422 turn into a result.
  for (const std::uint16_t status : {500, 409}) {
    const KestrinError e = kestrin_test::kestrin_error_of([&] { client->change_occurrence("i", "o", "move", {}, false); });
    EXPECT_EQ(std::get<KestrinError::Api>(e.value).status, status);
  }
  // A 200 whose body says ok is false is returned as it is, so callers must look at the result
  // even when nothing is thrown.
  EXPECT_EQ(client->change_occurrence("i", "o", "move", {}, false),
            (OccurrenceResult{false, false, std::nullopt, "said no"}));
}

}  // namespace
}  // namespace kestrin
