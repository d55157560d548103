// The rescue relay client against the scripted API peer as the relay: the sign-in and its freshness, the
// needs-sign-in state, the retry after 401, the hosts list, the long-waiting POST and the sign-in words.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/rescue/relay.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::KestrinError;
using kestrin::RescueRelay;
using kestrin_test::ApiPeerSuite;
using kestrin_test::failure_text;
using kestrin_test::ReceivedRequest;
using kestrin_test::ScriptedAnswer;

// The fixture's clock starts here and expiries are written as offsets from it, so whether a token
// is fresh never depends on the real time of the test run.
constexpr std::int64_t kNow = 1'700'000'000;

// Hands out the signer of one generated key and counts how often it is asked. The count goes up
// before the failure check, so a refused request counts as well. Both controls are atomic because
// a client may ask from several threads at once, as the eight-thread test allows.
class DeviceSigners final : public kestrin::SignerSource {
 public:
  std::shared_ptr<vesk::kit::NostrSigner> signer() override {
    ++asked;
    if (fails) throw KestrinError{KestrinError::Other{"No signer on this device."}};
    return key->signer();
  }
  vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
  std::atomic<int> asked{0};
  std::atomic<bool> fails{false};
};

// The issue time stays at kNow whatever the expiry is, so a row may describe a session that had
// already ended when it was issued. The pubkey is a fixed "ab", not the signer's key, and the
// sign-ins here are still expected to succeed with it.
std::string session_json(const std::string& token, std::int64_t expires_at) {
  json::Value v = json::Value::object();
  v.set("token", token);
  v.set("pubkey", "ab");
  v.set("issued_at", kNow);
  v.set("expires_at", expires_at);
  return json::dump(v);
}

class RescueRelayTest : public ApiPeerSuite {
 protected:
  // Each call builds a new client with no session and a clear sign-in flag, while the signer
  // source and the clock are shared. The clock callback captures the fixture, so a client must not
  // be used after the test ends.
  std::shared_ptr<RescueRelay> relay(std::optional<std::string> base = std::nullopt) {
    return RescueRelay::with_clock(signers_, base ? std::move(base) : peer_->base(), [this] { return now_.load(); });
  }
  // Matches the whole path and keeps the order of arrival. The move needs the peer to hand out a
  // list of its own: if it were the peer's log, a later call for the same path could find emptied
  // entries.
  std::vector<ReceivedRequest> requests(std::string_view path) {
    std::vector<ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }
  // One scripted answer serves repeated logins, so a test that expects two logins still scripts
  // only one. Scripting the route again replaces the earlier answer.
  void script_login(std::int64_t expires_at, const std::string& token = "relay-token") {
    peer_->script("POST", "/api/auth/session", 200, session_json(token, expires_at));
  }

  std::shared_ptr<DeviceSigners> signers_ = std::make_shared<DeviceSigners>();
  std::atomic<std::int64_t> now_{kNow};
};

TEST_F(RescueRelayTest, ATokenIsReusedUntilSixtySecondsBeforeItExpires) {
  peer_->script("GET", "/api/rescue/hosts", 200, R"({"hosts":[]})");
  // A token is fresh while expires_at - 60 is later than now. With kNow + 61 the limit is kNow +
  // 1, so the second hosts call reuses the token; with kNow + 60 the limit equals now, which is
  // already too late, and the second call logs in again.
  const struct {
    std::int64_t expires_at;
    std::size_t logins;  // for two hosts calls
  } cases[] = {
      {kNow + 61, 1},
      {kNow + 60, 2},
      {kNow - 1, 2},
      {std::numeric_limits<std::int64_t>::min(), 2},  // expires_at - 60 is below the range: never fresh
      {std::numeric_limits<std::int64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    // The counts below are exact, so the requests of the previous row must go first. The reset
    // drops the scripts too, which is why both routes are scripted again after it.
    peer_->reset();
    peer_->script("GET", "/api/rescue/hosts", 200, R"({"hosts":[]})");
    script_login(c.expires_at);
    auto r = relay();
    EXPECT_FALSE(r->auth().current());
    r->hosts();
    r->hosts();
    const auto logins = requests("/api/auth/session");
    ASSERT_EQ(logins.size(), c.logins);
    for (const auto& login : logins) EXPECT_EQ(login.nostr_auth, std::optional<bool>(true));
    // current() reports only a fresh session. In the rows with two logins even the session just
    // fetched is stale, so it gives nothing.
    EXPECT_EQ(r->auth().current().has_value(), c.logins == 1);
    // A session that is stale on arrival still serves the call that fetched it: the hosts request
    // goes out with its token instead of looping through logins.
    for (const auto& hosts : requests("/api/rescue/hosts")) {
      EXPECT_EQ(hosts.header("x-session-token"), std::optional<std::string>("relay-token"));
    }
  }
}

TEST_F(RescueRelayTest, AFailedLoginStopsEveryCallUntilSignIn) {
  peer_->script("POST", "/api/auth/session", 403, R"({"error":"unauthorized_pubkey"})");
  peer_->script("GET", "/api/rescue/hosts", 200, R"({"hosts":[]})");
  auto r = relay();
  const std::string pubkey = signers_->key->pubkey_hex();
  // The 403 body's error code becomes a sentence naming the signer's own key. Thrown from
  // sign_in() the text stands bare; a failure to get a token inside hosts() carries the prefix
  // "signer: " instead.
  EXPECT_EQ(failure_text([&] { r->auth().sign_in(); }),
            "Other: key " + pubkey + " is not authorised for the rescue relay");
  EXPECT_TRUE(r->auth().needs_sign_in());
  // With the flag set, hosts() fails before anything is sent: the login count stays at the one
  // refused attempt and no hosts request reaches the peer.
  EXPECT_EQ(failure_text([&] { r->hosts(); }), "Other: signer: Sign in to the rescue relay.");
  EXPECT_EQ(requests("/api/auth/session").size(), 1u);
  EXPECT_TRUE(requests("/api/rescue/hosts").empty());
  // forget() drops the session but leaves the flag alone. What clears it below is a sign_in() that
  // succeeds.
  r->auth().forget();
  EXPECT_TRUE(r->auth().needs_sign_in());
  EXPECT_FALSE(r->auth().current());

  script_login(kNow + 3600);
  r->auth().sign_in();
  EXPECT_FALSE(r->auth().needs_sign_in());
  EXPECT_TRUE(r->auth().current());
  EXPECT_TRUE(r->hosts().empty());
  // One refused login and one accepted. The hosts() call in between used the session sign_in() had
  // stored and added no third.
  EXPECT_EQ(requests("/api/auth/session").size(), 2u);
  // Without this the session, good for another hour, would serve the next hosts() call, and the
  // scripted 500 would never be met.
  r->auth().forget();
  EXPECT_FALSE(r->auth().current());

  // A refusal inside another call, and a failing signer, set the flag as well.
  peer_->script("POST", "/api/auth/session", 500, R"({"error":"down"})");
  EXPECT_EQ(failure_text([&] { r->hosts(); }), "Other: signer: login refused (500): down");
  EXPECT_TRUE(r->auth().needs_sign_in());
  // The flag is already set here, yet sign_in() still reaches the signer: the flag holds back
  // calls such as hosts(), not an explicit sign-in.
  signers_->fails = true;
  EXPECT_EQ(failure_text([&] { r->auth().sign_in(); }), "Other: No signer on this device.");
  EXPECT_TRUE(r->auth().needs_sign_in());
  // A new client is needed because the old one's flag would stop hosts() with "Sign in to the
  // rescue relay." before the signer was asked.
  auto fresh = relay();
  EXPECT_EQ(failure_text([&] { fresh->hosts(); }), "Other: signer: No signer on this device.");
  EXPECT_TRUE(fresh->auth().needs_sign_in());
}

TEST_F(RescueRelayTest, NoAnswerToALoginIsANetworkErrorDuringSignIn) {
  // Nothing is expected to listen on this loopback port, so the login gets no HTTP answer at all.
  // Only the start of the message is compared, as the rest is the transport's own wording.
  auto r = relay("http://127.0.0.1:1");
  const std::string outcome = failure_text([&] { r->auth().sign_in(); });
  EXPECT_TRUE(outcome.starts_with("Network: ")) << outcome;
  EXPECT_TRUE(r->auth().needs_sign_in());
}

TEST_F(RescueRelayTest, A401IsRetriedOnceWithALoginBetweenAndNothingElseIs) {
  script_login(kNow + 3600);
  // The answers are served in turn, one to a request. Their bodies differ so that the check for
  // "again" proves the reported error is the second 401, not the first.
  peer_->script("GET", "/api/rescue/hosts", std::vector<ScriptedAnswer>{{401, R"({"error":"stale"})"}, {401, "again"}});
  auto r = relay();
  const KestrinError e = kestrin_test::kestrin_error_of([&] { r->hosts(); });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Api>(e.value)) << e.display();
  EXPECT_EQ(std::get<KestrinError::Api>(e.value).status, 401);
  EXPECT_NE(std::get<KestrinError::Api>(e.value).detail.find("again"), std::string::npos);
  // By the clock the first token was good for another hour, so the second login shows that a 401
  // discards a token regardless of its expiry.
  std::vector<std::string> order;
  for (const auto& req : peer_->requests()) order.push_back(req.path());
  EXPECT_EQ(order, (std::vector<std::string>{"/api/auth/session", "/api/rescue/hosts", "/api/auth/session",
                                             "/api/rescue/hosts"}));
  // A 401 to a hosts call is not a refused login. Both logins succeeded, so the user is not asked
  // to sign in.
  EXPECT_FALSE(r->auth().needs_sign_in());

  peer_->reset();
  script_login(kNow + 3600);
  peer_->script("GET", "/api/rescue/hosts", std::vector<ScriptedAnswer>{{401, ""}, {200, R"({"hosts":[]})"}});
  EXPECT_TRUE(relay()->hosts().empty());
  EXPECT_EQ(requests("/api/rescue/hosts").size(), 2u);

  peer_->reset();
  script_login(kNow + 3600);
  peer_->script("GET", "/api/rescue/hosts", 500, "boom");
  EXPECT_EQ(failure_text([&] { relay()->hosts(); }), "Api: http 500: GET /api/rescue/hosts → 500 boom");
  EXPECT_EQ(requests("/api/rescue/hosts").size(), 1u);
}

TEST_F(RescueRelayTest, TrailingSlashesOfTheBaseAreDropped) {
  script_login(kNow + 3600);
  peer_->script("GET", "/api/rescue/hosts", 200, "{}");
  for (const std::string suffix : {"/", "///"}) {
    auto r = relay(peer_->base() + suffix);
    EXPECT_EQ(r->auth().base(), peer_->base());
    EXPECT_EQ(r->api()->base_url(), peer_->base());
    r->hosts();
  }
  // The raw target is compared because a slash left on the base would show up there as
  // "//api/...".
  for (const auto& req : peer_->requests()) {
    EXPECT_TRUE(req.target == "/api/auth/session" || req.target == "/api/rescue/hosts") << req.target;
  }
}

TEST_F(RescueRelayTest, HostsBecomeRowsAndABadListFailsWhole) {
  script_login(kNow + 3600);
  // A row is its fields joined by "|", with "," inside lists and ";" between rows. An absent
  // optional is "-" and drill is 0 or 1, so a host with only id and eph gives six empty fields,
  // then "-|-|-|0|-". The stick and the two times are kept as JSON text, which is why last_seen
  // still has its quotes.
  const struct {
    const char* name;
    std::string answer;
    std::string rows;  // the rows as compact JSON-ish text, or the failure's start
  } cases[] = {
      {"empty object", "{}", "[]"},
      {"full",
       R"({"hosts":[{"id":"h1","eph":"e1","host":{"fp":"f","hostname":"n","product":"p","macs":["m"],"ips":["1.2.3.4"],"boot":"unlock","stick":{"sig":"s"}},"connected_at":1700000000,"last_seen":"2026-01-01T00:00:00Z","drill":true,"granted_until":17,"extra":1}]})",
       R"(h1|e1|f|n|p|m|1.2.3.4|unlock|{"sig":"s"}|1700000000|"2026-01-01T00:00:00Z"|1|17)"},
      {"no host member", R"({"hosts":[{"id":"h","eph":"e"}]})", "h|e|||||||-|-|-|0|-"},
      {"nulls", R"({"hosts":[{"id":"h","eph":"e","host":null,"connected_at":null,"last_seen":null,"granted_until":null}]})",
       "h|e|||||||-|-|-|0|-"},
      {"order kept", R"({"hosts":[{"id":"b","eph":"1"},{"id":"a","eph":"2"}]})", "b|1|||||||-|-|-|0|-;a|2|||||||-|-|-|0|-"},
      {"no id", R"({"hosts":[{"eph":"e"}]})", "Json: "},
      {"no eph", R"({"hosts":[{"id":"h"}]})", "Json: "},
      {"id twice", R"({"hosts":[{"id":"a","id":"b","eph":"e"}]})", "Json: "},
      {"drill not bool", R"({"hosts":[{"id":"a","eph":"e","drill":"yes"}]})", "Json: "},
      {"not JSON", "<html>", "Json: "},
  };
  auto r = relay();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->script("GET", "/api/rescue/hosts", 200, c.answer);
    std::string text;
    const std::string failure = failure_text([&] {
      for (const auto& row : r->hosts()) {
        if (!text.empty()) text += ";";
        auto join = [](const std::vector<std::string>& list) {
          std::string out;
          for (const auto& item : list) out += (out.empty() ? "" : ",") + item;
          return out;
        };
        text += row.id + "|" + row.eph + "|" + row.fp + "|" + row.hostname + "|" + row.product + "|" + join(row.macs) +
                "|" + join(row.ips) + "|" + row.boot + "|" + row.stick_json.value_or("-") + "|" +
                row.connected_at_json.value_or("-") + "|" + row.last_seen_json.value_or("-") + "|" +
                (row.drill ? "1" : "0") + "|" + (row.granted_until ? std::to_string(*row.granted_until) : "-");
      }
    });
    // An expected failure is matched by its start only, since the parser's detail after "Json: "
    // may vary. An empty list leaves no text and is written as "[]" to match its row.
    if (failure == "no error") {
      EXPECT_EQ(text.empty() ? "[]" : text, c.rows);
    } else {
      EXPECT_TRUE(failure.starts_with(c.rows)) << failure;
    }
  }
}

TEST_F(RescueRelayTest, EightThreadsOnANewClientMakeOneLogin) {
  script_login(kNow + 3600);
  peer_->script("GET", "/api/rescue/hosts", 200, R"({"hosts":[]})");
  auto r = relay();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // An exception leaving a thread's function would end the whole test process, so it is counted
    // here and checked after the joins.
    threads.emplace_back([&] {
      try {
        r->hosts();
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(requests("/api/auth/session").size(), 1u);
  EXPECT_EQ(requests("/api/rescue/hosts").size(), 8u);
  // The threads that found a login under way waited for its session rather than asking the signer
  // themselves.
  EXPECT_EQ(signers_->asked.load(), 1);
}

TEST_F(RescueRelayTest, TheLongPostAnswersEveryStatusBut401) {
  // An empty token stands for having none: the request then goes out without the session header,
  // as checked below.
  auto with_token = [&](const std::string& token) {
    return kestrin::KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(token));
  };
  // The keys are given out of order on purpose; the body sent has them sorted, "a" before "b".
  const json::Value body = json::parse(R"({"b":1,"a":"x"})");
  peer_->script("POST", "/p", 404, "gone away");
  const auto [status, text] = kestrin::rescue::long_post(*with_token(""), "/p", body);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(text, "gone away");
  auto sent = requests("/p");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("x-session-token"));
  EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent[0].body, R"({"a":"x","b":1})");
  kestrin::rescue::long_post(*with_token("tok"), "/p", body);
  EXPECT_EQ(requests("/p").back().header("x-session-token"), std::optional<std::string>("tok"));

  const std::string long_body = std::string(299, 'a') + "\xc3\xa9" + "zzz";  // the 300th character is two bytes
  peer_->script("POST", "/p", 401, long_body);
  // The detail is cut at 300 characters, not bytes: 299 letters and the two-byte one make 301
  // bytes, and the three z's are dropped. A cut at 300 bytes would split the last character.
  EXPECT_EQ(failure_text([&] { kestrin::rescue::long_post(*with_token("tok"), "/p", body); }),
            "Api: http 401: POST /p → 401 " + std::string(299, 'a') + "\xc3\xa9");

  // A redirect is handed back as a plain status and its location is never requested.
  peer_->script("POST", "/p", std::vector<ScriptedAnswer>{{307, "", {{"location", "/elsewhere"}}}});
  EXPECT_EQ(kestrin::rescue::long_post(*with_token("tok"), "/p", body).first, 307);
  EXPECT_TRUE(requests("/elsewhere").empty());

  // The byte 0xff cannot occur in UTF-8, so even a 200 becomes an error rather than damaged text.
  peer_->script("POST", "/p", 200, "ok \xff bytes");
  EXPECT_EQ(failure_text([&] { kestrin::rescue::long_post(*with_token("tok"), "/p", body); }),
            "Network: network: the body cannot be read as text");
  // The declared length is one byte over 64 MiB (64 * 1024 * 1024 = 67108864), though only five
  // bytes follow.
  peer_->script("POST", "/p", std::vector<ScriptedAnswer>{{200, "short", {{"content-length", "67108865"}}}});
  const std::string too_long = failure_text([&] { kestrin::rescue::long_post(*with_token("tok"), "/p", body); });
  EXPECT_TRUE(too_long.starts_with("Network: ")) << too_long;

  auto failing = std::make_shared<kestrin_test::FakeTokens>("tok");
  failing->fails = true;
  // Taken before the call so that the last check can show that nothing is sent when the token
  // cannot be had.
  const auto before = peer_->requests().size();
  EXPECT_EQ(failure_text([&] {
              kestrin::rescue::long_post(*kestrin::KestrinApi::create(peer_->base(), failing), "/p", body);
            }),
            "Other: signer: signer refused");
  EXPECT_EQ(peer_->requests().size(), before);
}

TEST(RescueSignInProblem, TheScreensWordsForAFailedSignIn) {
  const std::string key(64, 'c');
  // A key is cut to 12 characters and gets the ellipsis even when shorter, as "ab" does. A refusal
  // keeps what follows the first "): ", so "a): b" survives whole. Text that fits neither form
  // passes unchanged, and blank text gets a general sentence.
  const struct {
    std::string detail;
    std::string words;
  } cases[] = {
      {"key " + key + " is not authorised for the rescue relay",
       "The rescue relay does not accept this key (" + key.substr(0, 12) + "…)."},
      {"key ab is not authorised for x", "The rescue relay does not accept this key (ab…)."},
      {"login refused (403): not on the list", "The rescue relay refused the sign-in: not on the list"},
      {"login refused (500): a): b", "The rescue relay refused the sign-in: a): b"},
      {"login refused (403) no mark", "login refused (403) no mark"},
      {"key without the words", "key without the words"},
      {"   ", "Could not sign in to the rescue relay."},
      {"", "Could not sign in to the rescue relay."},
      {"Failed to connect to 127.0.0.1 port 1", "Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrin::rescue::rescue_sign_in_problem(c.detail), c.words) << c.detail;
}

}  // namespace
