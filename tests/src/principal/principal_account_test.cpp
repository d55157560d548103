// The e-mail account against the scripted server's /api/signin/ routes, with a secret store that logs its calls
// and a stepped clock: start-up, keeping a sign-in, renewal timing and its one-at-a-time rule, refusals, the
// background sign-out, a sign-out and sign-in racing a renewal, and the problem words.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "src/principal/principal_account.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using kestrin::EmailAccount;
using kestrin::KestrinError;
using kestrin_test::ScriptedAnswer;

constexpr std::int64_t kNow = 1'700'000'000;  // seconds
const kestrin::DeviceInfo kDevice{"dev-1", "Phone", "ios"};
// The refresh token lapses 100,000,000 s after kNow, so it stays good through every test that uses
// this session. The stored form has camelCase names, unlike the server's answers.
const std::string kSessionA =
    R"({"email":"a@x.io","pubkey":"pa","refreshToken":"RA","refreshExpiresAt":1800000000,"role":"principal"})";

// Serves both as the server's renewal answer and as the stored principal_token. The renewal test
// compares the stored text with this one letter for letter, so the field order matters.
std::string token_json(const std::string& token, std::int64_t expires_at) {
  return R"({"token":")" + token + R"(","pubkey":"pa","issued_at":1,"expires_at":)" + std::to_string(expires_at) + "}";
}

// The token runs out 100,000 s after kNow, well over an hour, so a fresh sign-in does not renew at
// once. There is no e-mail in the answer; the account has to keep the one it was given.
std::string signed_answer(const std::string& refresh, const std::string& token, const std::string& role = "principal") {
  return R"({"token":")" + token + R"(","pubkey":"pb","issued_at":1,"expires_at":1700100000,"refresh_token":")" +
         refresh + R"(","refresh_expires_at":1800000000,"role":")" + role + R"("})";
}

// Every member function takes the lock, since renewals may reach the store from several threads.
// Tests write to values directly only before they build the account. The log holds the operation
// and the key, not the value.
class LoggingStore final : public kestrin::SecretStore {
 public:
  std::optional<std::string> get(std::string key) override {
    std::lock_guard lock{mutex};
    calls.push_back("get " + key);
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void set(std::string key, std::string value) override {
    std::lock_guard lock{mutex};
    calls.push_back("set " + key);
    values[key] = std::move(value);
  }
  void remove(std::string key) override {
    std::lock_guard lock{mutex};
    calls.push_back("remove " + key);
    values.erase(key);
  }
  // Hands over the log and empties it in one step, so each check sees just the calls made since
  // the last one.
  std::vector<std::string> taken() {
    std::lock_guard lock{mutex};
    return std::exchange(calls, {});
  }
  // Looks at a value without adding a call to the log, so a check does not disturb the next
  // taken().
  std::optional<std::string> value(const std::string& key) {
    std::lock_guard lock{mutex};
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, std::string> values;
};

// With a token source set, the callback asks for a token before it returns and logs the answer or
// the error text. An account that held a lock needed by token() while it called the listener would
// hang here.
class LoggingListener final : public kestrin::AccountListener {
 public:
  explicit LoggingListener(std::shared_ptr<kestrin_test::CallLog> log) : log_(std::move(log)) {}
  void on_signed_in(bool signed_in) override {
    std::string what = signed_in ? "in" : "out";
    if (token) {
      try {
        what += ":" + token->token();
      } catch (const vesk::kit::KitError& e) {
        what += ":" + std::string(e.what());
      }
    }
    log_->add(what);
  }
  // Set after construction because it comes from the account. Account and listener then hold each
  // other, so the tests clear the listener at the end.
  std::shared_ptr<vesk::kit::TokenSource> token;

 private:
  std::shared_ptr<kestrin_test::CallLog> log_;
};

class EmailAccountTest : public kestrin_test::ApiPeerSuite {
 protected:
  // The clock counts milliseconds and stands at the last one of the second: 1,700,000,000,999 must
  // read as 1,700,000,000 s. Rounding up would make 3,601 s left look like 3,600 and renew too
  // early. The extra slash at the end of the base must not show up in the request paths. The
  // account takes the store held in store_ at this moment, so a test swaps store_ first.
  vesk::kit::ffi::Ref<EmailAccount> account() {
    return EmailAccount::with_clock(peer_->base() + "/", store_, kDevice,
                                    [this] { return now_s_.load() * 1000 + 999; });
  }
  // Fills the map directly, so nothing is logged, and must run before account() because the stored
  // values are read at start-up. Without a token the session stands alone.
  void remember(const std::string& session, const std::optional<std::string>& token) {
    store_->values["email_session"] = session;
    if (token) store_->values["principal_token"] = *token;
  }
  // Returns the bodies of the renewal requests in order; the size is the number of renewals sent,
  // with other routes left out.
  std::vector<std::string> refreshes() {
    std::vector<std::string> bodies;
    for (const auto& r : peer_->requests()) {
      if (r.target == "/api/signin/refresh") bodies.push_back(r.body);
    }
    return bodies;
  }

  std::shared_ptr<LoggingStore> store_ = std::make_shared<LoggingStore>();
  // Atomic because the account may read the clock on a caller's thread. Tests step it by hand, so
  // time does not move by itself.
  std::atomic<std::int64_t> now_s_{kNow};
  std::shared_ptr<kestrin_test::CallLog> log_ = std::make_shared<kestrin_test::CallLog>();
};

TEST_F(EmailAccountTest, StartUpReadsWhatTheStoreRemembers) {
  struct Row {
    const char* name;
    std::optional<std::string> session;
    std::optional<std::string> token;
    bool signed_in;
    std::vector<std::string> removed;
  };
  // The lapse time equals kNow, and that already counts as lapsed.
  const std::string lapsing = R"({"email":"","pubkey":"p","refreshToken":"R","refreshExpiresAt":1700000000})";
  // A lapsed session is the one case that removes entries, and it removes both. A token without a
  // session does not sign in and is left alone. An unreadable token still leaves the person signed
  // in, since the session can fetch a new one.
  const Row rows[] = {
      {"kept", kSessionA, token_json("T", kNow + 7200), true, {}},
      {"refresh lapses this second",
       lapsing,
       token_json("T", kNow + 7200),
       false,
       {"remove email_session", "remove principal_token"}},
      {"token alone", std::nullopt, token_json("T", kNow + 7200), false, {}},
      {"unreadable session", std::string("{"), token_json("T", 1), false, {}},
      {"unreadable token", kSessionA, std::string("[]"), true, {}},
  };
  for (const Row& row : rows) {
    store_ = std::make_shared<LoggingStore>();
    if (row.session) store_->values["email_session"] = *row.session;
    if (row.token) store_->values["principal_token"] = *row.token;
    auto a = account();
    EXPECT_EQ(a->signed_in(), row.signed_in) << row.name;
    auto calls = store_->taken();
    // Start-up reads the two entries first, so whatever follows those two calls is a removal.
    std::vector<std::string> removed(calls.begin() + 2, calls.end());
    EXPECT_EQ(removed, row.removed) << row.name;
  }
  EXPECT_TRUE(store_->value("principal_token").has_value());  // an unreadable value is not removed
}

TEST_F(EmailAccountTest, RenewsOnlyWithAnHourOrLessLeft) {
  peer_->script("POST", "/api/signin/refresh", 200, token_json("T2", kNow + 86400));
  struct Row {
    std::int64_t left;
    const char* answer;
    std::size_t requests;
  };
  // The limit is inclusive: 3,601 s left keeps the held token, 3,600 renews. A token that ran out
  // 5 s ago takes the same path.
  const Row rows[] = {{3601, "T", 0}, {3600, "T2", 1}, {-5, "T2", 1}};
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("POST", "/api/signin/refresh", 200, token_json("T2", kNow + 86400));
    store_ = std::make_shared<LoggingStore>();
    remember(kSessionA, token_json("T", kNow + row.left));
    auto a = account();
    // Drops the start-up reads, so the log checked below holds the renewal's own calls.
    store_->taken();
    EXPECT_EQ(a->token_source()->token(), row.answer) << row.left;
    const auto bodies = refreshes();
    ASSERT_EQ(bodies.size(), row.requests) << row.left;
    if (row.requests) {
      EXPECT_EQ(bodies[0], R"({"refresh_token":"RA"})");
      // A renewal writes the new token alone; the session entry with its refresh token stays as it
      // was.
      EXPECT_EQ(store_->taken(), std::vector<std::string>{"set principal_token"});
      EXPECT_EQ(store_->value("principal_token"), token_json("T2", kNow + 86400));
      EXPECT_EQ(a->token_source()->token(), "T2");  // now held
    } else {
      EXPECT_TRUE(store_->taken().empty());
    }
  }
}

TEST_F(EmailAccountTest, AHeldTokenAtTheLowestTimeRenewsWithoutOverflow) {
  peer_->script("POST", "/api/signin/refresh", 200, token_json("T2", kNow + 86400));
  // Taking the clock time away from this expiry would overflow, and a wrapped result could pass
  // for a long life.
  remember(kSessionA, token_json("T", std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(account()->token_source()->token(), "T2");
  EXPECT_EQ(refreshes().size(), 1u);
  // The arguments are the time now and the expiry. In the first call the gap is wider than an i64
  // can hold. In the second, taking the hour from the expiry would go one below the minimum and
  // wrap to the maximum, which would wrongly count as lasting.
  EXPECT_TRUE(kestrin::principal_account::lasts(std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(kestrin::principal_account::lasts(0, std::numeric_limits<std::int64_t>::min() + 3599));
}

TEST_F(EmailAccountTest, EightThreadsWhileDueMakeOneRenewal) {
  // The 300 ms delay keeps the renewal open long enough for the other threads to arrive while it
  // runs.
  peer_->script("POST", "/api/signin/refresh", {ScriptedAnswer{200, token_json("T2", kNow + 86400), {}, 300}});
  remember(kSessionA, std::nullopt);  // the placeholder renews at once
  auto a = account();
  std::vector<std::thread> threads;
  std::atomic<int> renewed{0};
  for (int i = 0; i < 8; ++i) {
    // Each thread adds 1 if it got the new token, so 8 means that none was given the placeholder
    // or an older answer.
    threads.emplace_back([&] { renewed += a->token_source()->token() == "T2"; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(renewed, 8);
  EXPECT_EQ(refreshes().size(), 1u);
}

// A renewal that fails slowly: every caller that waited behind it takes its outcome at once, one request in all;
// while the held token lasts, the failure also stands for the renewals due within 30 s of it.
TEST_F(EmailAccountTest, AFailedRenewalServesEveryCallerThatWaitedForIt) {
  struct Row {
    const char* name;
    std::int64_t left;
    int delay_ms;
    std::string outcome;
  };
  // Both tokens are due. With 600 s left the old one is still good, so the callers get it in spite
  // of the failure; one second past expiry there is nothing to fall back on and they get the
  // server's error.
  const Row rows[] = {
      {"while the held token lasts", 600, 3000, "T"},
      {"after it lapsed", -1, 1000, "error http 500: boom"},
  };
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("POST", "/api/signin/refresh", {ScriptedAnswer{500, R"({"error":"boom"})", {}, row.delay_ms}});
    store_ = std::make_shared<LoggingStore>();
    remember(kSessionA, token_json("T", kNow + row.left));
    auto a = account();
    // Turns the error into text, because an exception that left a thread's function would end the
    // whole test program.
    const auto ask = [&] {
      try {
        return a->token_source()->token();
      } catch (const vesk::kit::KitError& e) {
        return "error " + std::string(e.what());
      }
    };
    // Sized before the threads start, so each caller writes to its own element and no lock is
    // needed.
    std::vector<std::string> outcomes(6);
    std::vector<std::chrono::steady_clock::duration> waits(6);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // The index is captured by value, since the loop goes on changing it while the threads run.
      callers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        outcomes[i] = ask();
        waits[i] = std::chrono::steady_clock::now() - start;
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(refreshes().size(), 1u) << row.name;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i], row.outcome) << row.name << ", caller " << i;
      // Everyone may wait for the one request plus half a second. If the six callers each sent
      // their own in turn, the last would wait about 18 s in the first row.
      EXPECT_LE(waits[i], std::chrono::milliseconds(row.delay_ms + 500)) << row.name << ", caller " << i;
    }
    // A server error is no refusal, so the person stays signed in even when the token has run out.
    EXPECT_TRUE(a->signed_in()) << row.name;
  }

  // While the held token lasts: three calls in a row answer it at once; 31 s after the failure the next renews.
  peer_->reset();
  peer_->script("POST", "/api/signin/refresh", {ScriptedAnswer{500, R"({"error":"boom"})"}});
  store_ = std::make_shared<LoggingStore>();
  remember(kSessionA, token_json("T", kNow + 600));
  auto a = account();
  // This call meets the 500 and falls back to the old token. The failure is then remembered, which
  // lets the three calls below answer without a request.
  EXPECT_EQ(a->token_source()->token(), "T");
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a->token_source()->token(), "T");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  }
  EXPECT_EQ(refreshes().size(), 1u);
  // 29 s after the failure is still inside the 30 s, so the count stays at one.
  now_s_ += 29;
  EXPECT_EQ(a->token_source()->token(), "T");
  EXPECT_EQ(refreshes().size(), 1u);
  // Now 31 s have passed. The token has 569 s left, so it is good but due, and the next call sends
  // the second request.
  now_s_ += 2;
  peer_->script("POST", "/api/signin/refresh", 200, token_json("T2", kNow + 86400));
  EXPECT_EQ(a->token_source()->token(), "T2");
  EXPECT_EQ(refreshes().size(), 2u);
}

TEST_F(EmailAccountTest, RenewalFailuresByKind) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    std::int64_t left;
    std::optional<std::string> token;
    std::optional<vesk::kit::KitError> error;
    bool signed_in;
  };
  // A 500 is passed over while the old token lasts. A 401 or 403 ends the sign-in at once,
  // although that token had 600 s to go. An answer whose body gives no error words is reported as
  // HTTP 401.
  const Row rows[] = {
      {"500 while it lasts", ScriptedAnswer{500, R"({"error":"boom"})"}, 600, "T", std::nullopt, true},
      {"500 after it lapsed", ScriptedAnswer{500, R"({"error":"boom"})"}, -1, std::nullopt,
       vesk::kit::KitError{vesk::kit::KitError::Api{500, "boom"}}, true},
      {"403", ScriptedAnswer{403, R"({"error":"revoked"})"}, 600, std::nullopt,
       vesk::kit::KitError{vesk::kit::KitError::Api{403, "revoked"}}, false},
      {"401 without words", ScriptedAnswer{401, "x"}, 600, std::nullopt,
       vesk::kit::KitError{vesk::kit::KitError::Api{401, "HTTP 401"}}, false},
  };
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("POST", "/api/signin/refresh", {row.answer});
    store_ = std::make_shared<LoggingStore>();
    remember(kSessionA, token_json("T", kNow + row.left));
    auto a = account();
    // A new log for each row, so the check below sees one row's callbacks and not those of the
    // rows before.
    auto listener = std::make_shared<LoggingListener>(log_ = std::make_shared<kestrin_test::CallLog>());
    listener->token = a->token_source();  // asks inside on_signed_in(false): must not wait for itself
    a->set_listener(listener);
    store_->taken();
    try {
      // If a row expects an error but a token comes back, the comparison with the empty optional
      // fails the test.
      EXPECT_EQ(a->token_source()->token(), row.token) << row.name;
      EXPECT_FALSE(row.error) << row.name;
    } catch (const vesk::kit::KitError& e) {
      ASSERT_TRUE(row.error) << row.name << ": " << e.what();
      EXPECT_EQ(e, *row.error) << row.name;
    }
    EXPECT_EQ(a->signed_in(), row.signed_in) << row.name;
    if (!row.signed_in) {
      EXPECT_EQ(store_->taken(), (std::vector<std::string>{"remove email_session", "remove principal_token"}));
      // The callback runs once, and its own request for a token already finds the account signed
      // out. It gets signed_out, not the server's words, which go to the caller of token().
      EXPECT_EQ(log_->whats(), std::vector<std::string>{"out:http 401: signed_out"}) << row.name;
      // Once signed out, asking again must fail without another request to the server.
      const auto before = peer_->requests().size();
      EXPECT_THROW(a->token_source()->token(), vesk::kit::KitError);
      EXPECT_EQ(peer_->requests().size(), before);
    }
    a->set_listener(std::nullopt);  // the listener holds the account's token: the cycle is broken here
  }

  // No answer at all: the held token while it lasts, then a Network failure.
  store_ = std::make_shared<LoggingStore>();
  remember(kSessionA, token_json("T", kNow + 600));
  // Nothing is expected to answer on this local port, so the connection fails before there is a
  // status.
  auto away = EmailAccount::with_clock("http://127.0.0.1:1", store_, kDevice, [this] { return now_s_.load() * 1000; });
  EXPECT_EQ(away->token_source()->token(), "T");
  // One second past the token's 600, and also past the 30 s for which the earlier failure stands,
  // so the network failure now reaches the caller.
  now_s_ += 601;
  try {
    away->token_source()->token();
    ADD_FAILURE() << "no failure";
  } catch (const vesk::kit::KitError& e) {
    EXPECT_TRUE(std::holds_alternative<vesk::kit::KitError::Network>(e.value)) << e.what();
  }
  EXPECT_TRUE(away->signed_in());
}

TEST_F(EmailAccountTest, SignInKeepsSignOutForgetsAtOnce) {
  peer_->script("POST", "/api/signin/email/verify", 200, signed_answer("RB", "TB", "owner"));
  // The answer is held back for 2 s, so a sign_out that waited for it could not meet the
  // one-second limit below.
  peer_->script("POST", "/api/signin/signout", {ScriptedAnswer{200, "{}", {}, 2000}});
  auto a = account();
  auto listener = std::make_shared<LoggingListener>(log_);
  listener->token = a->token_source();  // asks inside on_signed_in(true)
  a->set_listener(listener);
  store_->taken();
  // A link that is not for signing in returns false and sends nothing.
  EXPECT_FALSE(a->verify_link("https://example.com/page"));
  EXPECT_TRUE(peer_->requests().empty());
  // The address is kept trimmed and in lower case. The answer brings no e-mail, so what email()
  // returns comes from this argument.
  a->verify_code(" B@X.io ", "12 34 56");
  EXPECT_EQ(a->email(), "b@x.io");
  EXPECT_TRUE(a->is_owner());
  EXPECT_EQ(a->refresh_token(), "RB");
  EXPECT_EQ(store_->taken(), (std::vector<std::string>{"set email_session", "set principal_token"}));
  // The callback is already given the new token, so the sign-in is in force before the listener
  // hears of it.
  EXPECT_EQ(log_->whats(), std::vector<std::string>{"in:TB"});

  const auto before = std::chrono::steady_clock::now();
  a->sign_out();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(a->signed_in());
  EXPECT_EQ(a->email(), std::nullopt);
  EXPECT_EQ(store_->taken(), (std::vector<std::string>{"remove email_session", "remove principal_token"}));
  // The server is told in the background, so the test waits for the request to arrive. The first
  // request was the verify; the second still carries RB, although the account has already
  // forgotten it.
  ASSERT_TRUE(kestrin_test::eventually([&] { return peer_->requests().size() == 2; }, 3s));
  EXPECT_EQ(peer_->requests()[1].body, R"({"refresh_token":"RB"})");

  a->sign_out();  // signed out: only the removals again
  EXPECT_EQ(store_->taken(), (std::vector<std::string>{"remove email_session", "remove principal_token"}));
  // Leaves time for an unwanted background request to show up before the count is checked. The log
  // also shows no second out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer_->requests().size(), 2u);
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"in:TB", "out:http 401: signed_out"}));
  a->set_listener(std::nullopt);  // the listener holds the account's token: the cycle is broken here
}

// A renewal for A answered after 1 s while the person signs out and in as B.
TEST_F(EmailAccountTest, ARenewalStillOnTheNetworkNeverLandsOnTheNextSignIn) {
  struct Row {
    const char* name;
    ScriptedAnswer renewal;
  };
  const Row rows[] = {{"renewed", ScriptedAnswer{200, token_json("TA2", kNow + 86400), {}, 1000}},
                      {"refused", ScriptedAnswer{401, R"({"error":"revoked"})", {}, 1000}}};
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("POST", "/api/signin/refresh", {row.renewal});
    peer_->script("POST", "/api/signin/email/verify", 200, signed_answer("RB", "TB"));
    peer_->script("POST", "/api/signin/signout", 200, "{}");
    store_ = std::make_shared<LoggingStore>();
    remember(kSessionA, token_json("TA", kNow + 10));
    auto a = account();
    // How the old renewal ends for its own caller does not matter here, so its error is swallowed.
    // It must not leave the thread.
    std::thread renewal([&] {
      try {
        a->token_source()->token();
      } catch (const vesk::kit::KitError&) {
      }
    });
    // Signing out before the server has the request would not test the race, so the test waits
    // until the renewal is under way.
    ASSERT_TRUE(kestrin_test::eventually([&] { return refreshes().size() == 1; }, 2s)) << row.name;
    a->sign_out();
    a->verify_code("b@x.io", "123456");
    // Joined before the checks, so the late answer for A has been dealt with by the time B's state
    // is read.
    renewal.join();
    EXPECT_TRUE(a->signed_in()) << row.name;
    EXPECT_EQ(a->refresh_token(), "RB") << row.name;
    EXPECT_EQ(a->token_source()->token(), "TB") << row.name;
    // B's token must survive both outcomes: a late success would have written TA2 over it, and a
    // late refusal would have removed it. TB is not due for renewal, so the call above answers
    // from what is held.
    EXPECT_EQ(store_->value("principal_token"), R"({"token":"TB","pubkey":"pb","issued_at":1,"expires_at":1700100000})")
        << row.name;
    EXPECT_NE(store_->value("email_session")->find("RB"), std::string::npos) << row.name;
  }
}

TEST(PrincipalProblem, WordsByRow) {
  struct Row {
    std::optional<std::uint16_t> status;
    const char* detail;
    const char* words;
  };
  // Without a status the connection is blamed, whatever the detail says. A known code is found
  // even inside a longer text, as in the second row. For 413 the read-only code wins over the size
  // message, while 429 wins over its detail. Codes are matched by exact case, so the 404 row falls
  // through to the general words, as does a 500 without detail.
  const Row rows[] = {
      {std::nullopt, "ai_consent_required", "No connection. Check your internet and try again."},
      {403, "POST /x → 403 {\"error\":\"ai_consent_required\"}",
       "Your messages are not shared with an AI service. Agree to start chatting."},
      {500, "", "Something went wrong. We've been told."},
      {413, "view_as_read_only", "Read-only view: act as them to change anything."},
      {413, "", "That file is too big to attach."},
      {429, "nothing_heard", "That is the limit for today. Please try again tomorrow."},
      {422, "nothing_heard", "We did not hear anything. Try again, a little closer."},
      {422, "unusable_audio", "We could not make out that recording. Please try again."},
      {409, "no_principal_environment",
       "Your chat space is not set up yet. We've been told, and Orik will sort it out."},
      {503, "environment_unavailable", "Your chat space is still starting. Try again in a minute."},
      {503, "environment_starting", "Your chat space is still starting. Try again in a minute."},
      {401, "signed_out", "Your access has ended."},
      {403, "", "Your access has ended."},
      {404, "Not_Principal_Environment", "Something went wrong. We've been told."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kestrin::principal_problem_words(row.status, row.detail), row.words)
        << (row.status ? *row.status : 0) << " " << row.detail;
  }
  // Here the kind of error picks the words. A timeout reads as no connection, and a code inside a
  // Json error is not looked up, so it gets the general words.
  const struct {
    KestrinError error;
    const char* words;
  } errors[] = {
      {KestrinError{KestrinError::NothingHeard{}}, "We did not hear anything. Try again, a little closer."},
      {KestrinError{KestrinError::Timeout{"t"}}, "No connection. Check your internet and try again."},
      {KestrinError{KestrinError::Json{"ai_consent_required"}}, "Something went wrong. We've been told."},
      {KestrinError{KestrinError::Other{"x"}}, "Something went wrong. We've been told."},
  };
  for (const auto& row : errors) EXPECT_EQ(kestrin::principal_problem(row.error), row.words) << row.error.what();
}

}  // namespace
