// The owner's registry, view-as and environment calls against the scripted server.
#include <gtest/gtest.h>

#include <functional>

#include "kit/json/json.h"
#include "src/principal/principals.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;

// Fixture that points the owner's client at the scripted peer inherited from ApiPeerSuite. A test
// scripts an answer per path, makes the call, then compares the returned text or the thrown
// KestrinError, and often reads back what the peer received.
class RegistryTest : public kestrin_test::ApiPeerSuite {
 protected:
  // Builds a new client on each call, all drawing on the same token source. Tests that make
  // several calls keep one client in a local variable.
  vesk::kit::ffi::Ref<KestrinApi> api() { return KestrinApi::create(peer_->base(), tokens_); }
  // Held as a shared_ptr so that a test can still read its counter after handing it to a client.
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
};

// Drives the calls through one table, so a new route needs only a new row. Rows pin the exact
// bytes sent, including key order inside the JSON bodies.
TEST_F(RegistryTest, EachCallSendsItsMethodTargetAndBody) {
  struct Row {
    const char* name;
    // The lambdas take auto&, which binds here to a const KestrinApi, so a method listed in the
    // table has to be const. Return values are dropped because only the request matters in this
    // test.
    std::function<void(const KestrinApi&)> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: none
  };
  // Ids are percent-encoded as UTF-8 bytes, so "a b/c" becomes a%20b%2Fc and "é" becomes %C3%A9. A
  // draft is parsed and written again: keys are sorted and the last duplicate wins, so b ends as
  // 4. A submitted event travels as a JSON string with its text and key order kept, while
  // owner-sign nests the event as an object. Display flags left at nullopt are omitted, but an
  // explicit false is sent. The destroy query appears only when its flag is true.
  const Row rows[] = {
      {"viewAsStart", [](auto& a) { a.view_as_start_text("npub1x"); }, "POST", "/api/view-as", R"({"npub":"npub1x"})"},
      {"viewAsAct", [](auto& a) { a.view_as_act_text("a b/c", "r"); }, "POST", "/api/view-as/a%20b%2Fc/act",
       R"({"reason":"r"})"},
      {"viewAsEnd", [](auto& a) { a.view_as_end_text("v-1"); }, "POST", "/api/view-as/v-1/end", "{}"},
      {"principalEnvs", [](auto& a) { a.principal_envs_text(); }, "GET", "/api/principal-envs", nullptr},
      {"principalEnvCreate", [](auto& a) { a.principal_env_create_text("n"); }, "POST", "/api/principal-envs",
       R"({"npub":"n"})"},
      {"principalEnvReset", [](auto& a) { a.principal_env_reset_text("e1"); }, "POST", "/api/principal-envs/e1/reset",
       "{}"},
      {"principalEnvResume", [](auto& a) { a.principal_env_resume_text("e1"); }, "POST",
       "/api/principal-envs/e1/resume", "{}"},
      {"principalEnvSuspend", [](auto& a) { a.principal_env_suspend_text("é"); }, "POST",
       "/api/principal-envs/%C3%A9/suspend", "{}"},
      {"principalEnvDestroy", [](auto& a) { a.principal_env_destroy_text("e1", false); }, "DELETE",
       "/api/principal-envs/e1", nullptr},
      {"principalEnvDestroy everything", [](auto& a) { a.principal_env_destroy_text("e1", true); }, "DELETE",
       "/api/principal-envs/e1?everything=true", nullptr},
      {"principalsDraft", [](auto& a) { a.principals_draft(R"( {"b":1,"a":{"d":2,"c":3},"b":4} )"); }, "POST",
       "/api/principals/draft", R"({"a":{"c":3,"d":2},"b":4})"},
      {"principalsDraft array", [](auto& a) { a.principals_draft("[1,\"x\"]"); }, "POST", "/api/principals/draft",
       R"([1,"x"])"},
      {"principalsSubmit", [](auto& a) { a.principals_submit_text(R"({"kind":1,"content":"a\"b"})"); }, "POST",
       "/api/principals/events", R"({"event":"{\"kind\":1,\"content\":\"a\\\"b\"}"})"},
      {"principalsDisplay hidden", [](auto& a) { a.principals_display_text("n", true, std::nullopt); }, "POST",
       "/api/principals/display", R"({"hidden":true,"npub":"n"})"},
      {"principalsDisplay demo", [](auto& a) { a.principals_display_text("n", std::nullopt, false); }, "POST",
       "/api/principals/display", R"({"demo":false,"npub":"n"})"},
      {"principalsDisplay none", [](auto& a) { a.principals_display_text("n", std::nullopt, std::nullopt); }, "POST",
       "/api/principals/display", R"({"npub":"n"})"},
      {"principalsOwnerSign", [](auto& a) { a.principals_owner_sign("{\"kind\":1}"); }, "POST",
       "/api/principals/email/owner-sign", R"({"unsigned_event":{"kind":1}})"},
      {"principalsOwnerDelete", [](auto& a) { a.principals_owner_delete_text(); }, "POST",
       "/api/principals/email/owner-account/delete", R"({"confirm":"DELETE"})"},
      {"principalsBroker", [](auto& a) { a.principals_broker(); }, "GET", "/api/principals/broker", nullptr},
      {"principalsBrokerDismiss", [](auto& a) { a.principals_broker_dismiss("r 1"); }, "POST",
       "/api/principals/broker/requests/r%201/dismiss", "{}"},
      {"principalsProposals", [](auto& a) { a.principals_proposals(); }, "GET",
       "/api/principals/proposals?status=pending", nullptr},
      {"principalsProposalResolve", [](auto& a) { a.principals_proposal_resolve("p/1", "signed"); }, "POST",
       "/api/principals/proposals/p%2F1/resolve", R"({"status":"signed"})"},
  };
  auto client = api();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's request, which the count of one below depends on.
    peer_->reset();
    const std::string target = row.target;
    // The script is keyed by path without the query, while the target check further down still
    // covers it. With no '?', find gives npos and substr keeps the whole string. The answer
    // carries both an unsigned_event and an event object because principals_draft and
    // principals_owner_sign throw when theirs is absent.
    peer_->script("*", target.substr(0, target.find('?')), 200, R"({"unsigned_event":{},"event":{}})");
    row.call(*client);
    const auto all = peer_->requests();
    // Has to be an ASSERT: the lines below index all[0], which would be out of range if nothing
    // had arrived.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, row.method);
    EXPECT_EQ(all[0].target, row.target);
    EXPECT_EQ(all[0].header("x-session-token"), "tok-1");
    // A null body means more than empty content: no content-type header may be sent either. Calls
    // with nothing to say but a POST to make send "{}" and take the other branch.
    if (row.body == nullptr) {
      EXPECT_EQ(all[0].body, "");
      EXPECT_EQ(all[0].header("content-type"), std::nullopt);
    } else {
      EXPECT_EQ(all[0].body, row.body);
    }
  }
}

// An empty id would leave a hole in the path, and "." or ".." consist of characters that
// percent-encoding leaves alone, so they would act as relative path segments. Such ids are refused
// with an error naming the parameter.
TEST_F(RegistryTest, IdsThatNameNoSegmentAreRefusedBeforeSending) {
  auto a = api();
  // The lambdas hold the client by reference, so it must be declared before the table and outlive
  // it.
  const std::pair<std::function<void()>, const char*> rows[] = {
      {[&] { a->principal_env_destroy_text("", true); }, "env_id: not a path segment"},
      {[&] { a->principal_env_reset_text("."); }, "env_id: not a path segment"},
      {[&] { a->principal_env_resume_text(".."); }, "env_id: not a path segment"},
      {[&] { a->principal_env_suspend_text(""); }, "env_id: not a path segment"},
      {[&] { a->view_as_end_text(".."); }, "view_id: not a path segment"},
      {[&] { a->view_as_act_text("", "r"); }, "view_id: not a path segment"},
      {[&] { a->principals_broker_dismiss("."); }, "request_id: not a path segment"},
      {[&] { a->principals_proposal_resolve("", "signed"); }, "proposal_id: not a path segment"},
  };
  for (const auto& [call, detail] : rows) {
    EXPECT_EQ(kestrin_error_of(call), (KestrinError{KestrinError::InvalidInput{detail}})) << detail;
  }
  EXPECT_TRUE(peer_->requests().empty());
  // The id check comes before the token lookup, so a refused call costs neither a token nor a
  // request.
  EXPECT_EQ(tokens_->asked, 0);
}

// principals_text joins two answers: the registry list and a display map keyed by pubkey. Both
// flags are written onto each object in the list, replacing whatever the registry said.
TEST_F(RegistryTest, TheDisplayMapIsTheOnlySourceOfTheFlags) {
  // A and B carry flags of their own to show that these are overwritten. The null, the string, the
  // number and the entry without a pubkey cover items that cannot be looked up in the map.
  peer_->script("GET", "/api/principals", 200,
                R"({"principals":[{"pubkey":"A","hidden":true},{"pubkey":"B","demo":true},null,"s",7,)"
                R"({"name":"no key"},{"pubkey":"C"}],"z":1})");
  // B's "yes" is not a boolean, so it counts as false, even though the registry itself had demo
  // set to true for B.
  peer_->script("GET", "/api/principals/display", 200,
                R"({"display":{"A":{"hidden":true},"B":{"demo":"yes"},"C":{"hidden":false,"demo":true}}})");
  // The null item turns into an object holding just the two false flags, while "s" and 7 pass
  // through untouched. Order in the list and the unrelated key z are kept.
  EXPECT_EQ(api()->principals_text(),
            R"({"principals":[{"demo":false,"hidden":true,"pubkey":"A"},{"demo":false,"hidden":false,"pubkey":"B"},)"
            R"({"demo":false,"hidden":false},"s",7,{"demo":false,"hidden":false,"name":"no key"},)"
            R"({"demo":true,"hidden":false,"pubkey":"C"}],"z":1})");
  // One call makes two requests, the registry first and the display map second.
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/principals");
  EXPECT_EQ(sent[1].target, "/api/principals/display");

  // A's hidden is false here although the registry below says true: without a usable map the flags
  // fall back to false, not to the registry's values.
  const std::string all_false =
      R"({"principals":[{"demo":false,"hidden":false,"pubkey":"A"},{"demo":false,"hidden":false}]})";
  // A display answer that fails or has the wrong shape does not fail the call. The 500 row carries
  // a well-formed map to show that the status alone rules it out; the later rows break the JSON,
  // the map or A's entry.
  const std::pair<int, const char*> displays[] = {
      {500, R"({"display":{"A":{"hidden":true}}})"},
      {200, "not json"},
      {200, "{}"},
      {200, R"({"display":[1]})"},
      {200, R"({"display":{"A":true}})"},
      {404, ""},
  };
  for (const auto& [status, body] : displays) {
    peer_->script("GET", "/api/principals", 200, R"({"principals":[{"pubkey":"A","hidden":true},null]})");
    peer_->script("GET", "/api/principals/display", status, body);
    EXPECT_EQ(api()->principals_text(), all_false) << status << " " << body;
  }
}

// Flags are added only when "principals" is an array. Other objects come back with just the usual
// sorting and compact form, so the null inside {"x":null} stays null.
TEST_F(RegistryTest, RegistryAnswersThatAreNotListsStayAsTheyAre) {
  peer_->script("GET", "/api/principals/display", 200, R"({"display":{}})");
  for (const char* registry : {R"({"b":1,"a":2})", R"({"principals":"none"})", R"({"principals":{"x":null}})"}) {
    peer_->script("GET", "/api/principals", 200, registry);
    // The expected text goes through the same parse and dump, which sorts {"b":1,"a":2} into
    // {"a":2,"b":1}.
    EXPECT_EQ(api()->principals_text(), vesk::kit::json::dump(vesk::kit::json::parse(registry))) << registry;
  }
  // Needed for the count at the end, which must cover the last call alone.
  peer_->reset();
  peer_->script("GET", "/api/principals", 200, "[]");
  EXPECT_EQ(kestrin_error_of([&] { api()->principals_text(); }),
            (KestrinError{KestrinError::Json{"expected a JSON object"}}));
  // A registry answer that is no object stops the call at once: the display route is not asked, so
  // one request is seen instead of two.
  EXPECT_EQ(peer_->requests().size(), 1u);
}

// Both calls unwrap one key of the answer and return that object as sorted, compact text. The key
// has to hold an object; a string containing JSON counts as missing.
TEST_F(RegistryTest, SigningCallsAnswerTheEventOrSayWhatIsMissing) {
  auto a = api();
  peer_->script("POST", "/api/principals/draft", 200, R"({"unsigned_event":{"tags":[],"kind":30078}})");
  EXPECT_EQ(a->principals_draft("{}"), R"({"kind":30078,"tags":[]})");
  for (const char* answer : {"{}", R"({"unsigned_event":"{\"kind\":1}"})"}) {
    peer_->script("POST", "/api/principals/draft", 200, answer);
    EXPECT_EQ(kestrin_error_of([&] { a->principals_draft("{}"); }),
              (KestrinError{KestrinError::Other{"The server returned no event to sign."}}))
        << answer;
  }
  peer_->script("POST", "/api/principals/email/owner-sign", 200, R"({"event":{"sig":"s","id":"i"},"x":1})");
  EXPECT_EQ(a->principals_owner_sign("{}"), R"({"id":"i","sig":"s"})");
  for (const char* answer : {"{}", R"({"event":"{}"})"}) {
    peer_->script("POST", "/api/principals/email/owner-sign", 200, answer);
    EXPECT_EQ(kestrin_error_of([&] { a->principals_owner_sign("{}"); }),
              (KestrinError{KestrinError::Other{"The server returned no signed event."}}))
        << answer;
  }
  // An answer that is not an object at all gives a Json error, distinct from the Other error for
  // an object lacking the event.
  peer_->script("POST", "/api/principals/email/owner-sign", 200, "[]");
  EXPECT_EQ(kestrin_error_of([&] { a->principals_owner_sign("{}"); }),
            (KestrinError{KestrinError::Json{"expected a JSON object"}}));

  peer_->reset();
  // The argument is parsed before sending, so plain text, two documents in a row and an empty
  // string all fail locally. Only the kind of error is checked, not its wording.
  for (const char* bad : {"nope", "{} {}", ""}) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(kestrin_error_of([&] { a->principals_draft(bad); }).value))
        << bad;
    EXPECT_TRUE(
        std::holds_alternative<KestrinError::Json>(kestrin_error_of([&] { a->principals_owner_sign(bad); }).value))
        << bad;
  }
  EXPECT_TRUE(peer_->requests().empty());
}

// These four calls return the body byte for byte, without parsing: key order and the space in "[1,
// 2]" survive, and an empty or non-JSON body is no error.
TEST_F(RegistryTest, BrokerAndProposalAnswersAreHandedOnUnread) {
  auto a = api();
  const char* answers[] = {"", "not json", R"({"b":1,"a":2})", "[1, 2]"};
  for (const char* answer : answers) {
    peer_->script("GET", "/api/principals/broker", 200, answer);
    peer_->script("POST", "/api/principals/broker/requests/r1/dismiss", 200, answer);
    // Scripted without the ?status=pending that the client adds to the target.
    peer_->script("GET", "/api/principals/proposals", 200, answer);
    peer_->script("POST", "/api/principals/proposals/p1/resolve", 200, answer);
    EXPECT_EQ(a->principals_broker(), answer);
    EXPECT_EQ(a->principals_broker_dismiss("r1"), answer);
    EXPECT_EQ(a->principals_proposals(), answer);
    EXPECT_EQ(a->principals_proposal_resolve("p1", "dismissed"), answer);
  }
  // The status is still checked on these routes. A 409 throws an Api error whose text joins
  // method, path, status and the raw body.
  peer_->script("POST", "/api/principals/broker/requests/r1/dismiss", 409, R"({"error":"gone"})");
  EXPECT_EQ(kestrin_error_of([&] { a->principals_broker_dismiss("r1"); }),
            (KestrinError{
                KestrinError::Api{409, R"(POST /api/principals/broker/requests/r1/dismiss → 409 {"error":"gone"})"}}));
  // Encodes byte by byte, so the two UTF-8 bytes of "é" give two escapes, while "~" is left as it
  // is.
  EXPECT_EQ(kestrin::principals_ffi::percent_encode("a b/é~"), "a%20b%2F%C3%A9~");
}

}  // namespace
