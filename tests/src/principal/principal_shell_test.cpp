// The principal shell: what each live call sends and makes of its answer, the live list through its adapter, the
// chat view it opens from the outbox file, and the fixture mode over a canned chats.json.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "src/principal/principal_shell.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/failing_read.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using kestrin::KestrinError;
using kestrin::PrincipalShell;
using kestrin_test::kestrin_error_of;

class RowListener final : public kestrin::PrincipalShellListener {
 public:
  explicit RowListener(std::shared_ptr<kestrin_test::CallLog> log) : log_(std::move(log)) {}
  void on_chats(std::vector<kestrin::PrincipalChatRow> chats) override {
    std::string what = "rows:";
    for (const auto& row : chats) what += row.name + "=" + row.title + (row.question ? "?" : "") + ";";
    log_->add(what);
  }
  void on_closed(std::int32_t code) override { log_->add("closed:" + std::to_string(code)); }

 private:
  std::shared_ptr<kestrin_test::CallLog> log_;
};

class LastSnapshot final : public kestrin::PrincipalChatViewListener {
 public:
  void on_chat(kestrin::PrincipalChatSnapshot snapshot) override {
    std::lock_guard lock{mutex};
    snapshots.push_back(std::move(snapshot));
  }
  std::mutex mutex;
  std::vector<kestrin::PrincipalChatSnapshot> snapshots;
};

TEST(PrincipalShellRules, TitlesAndPlans) {
  const struct {
    std::optional<std::string> label;
    std::uint32_t index;
    const char* title;
  } titles[] = {{std::nullopt, 0, "Chat 1"},
                {" \t ", 4, "Chat 5"},
                {"  Trip to Rome ", 2, "Trip to Rome"},
                {"\u3000Note\u00a0", 0, "Note"},
                {std::nullopt, 4294967295u, "Chat 4294967296"}};
  for (const auto& row : titles) EXPECT_EQ(kestrin::principal_chat_title(row.label, row.index), row.title) << row.title;
  kestrin::PendingQuestion question;
  EXPECT_FALSE(kestrin::question_is_plan(question));
  question.kind = "plan";
  EXPECT_TRUE(kestrin::question_is_plan(question));
  question.kind = "question";
  question.tool = "ExitPlanMode";
  EXPECT_TRUE(kestrin::question_is_plan(question));
}

class PrincipalShellTest : public kestrin_test::ApiPeerSuite {
 protected:
  vesk::kit::ffi::Ref<PrincipalShell> shell() {
    return PrincipalShell::create(peer_->base(), dir_.path().string(), std::make_shared<kestrin_test::FakeTokens>());
  }
  testing_support::TempFolder dir_;
};

TEST_F(PrincipalShellTest, EachLiveCallSendsItsBody) {
  struct Row {
    const char* name;
    std::function<void(PrincipalShell&)> call;
    const char* method;
    const char* target;
    const char* body;
  };
  kestrin::QuestionPick first{{"A"}, std::nullopt};
  kestrin::QuestionPick later{{"B", "C"}, "more"};
  const Row rows[] = {
      {"rename blank", [](auto& s) { s.rename_chat("a b", " \t"); }, "PATCH", "/api/principal/sessions/a%20b/label",
       R"({"label":null})"},
      {"rename trimmed", [](auto& s) { s.rename_chat("a", " Trip "); }, "PATCH", "/api/principal/sessions/a/label",
       R"({"label":"Trip"})"},
      {"close", [](auto& s) { s.close_chat("a b"); }, "DELETE", "/api/principal/sessions/a%20b", ""},
      {"approve", [](auto& s) { s.decide_plan("Q1", true, "ignored"); }, "POST", "/api/principal/questions/answer",
       R"({"approve":true,"id":"Q1"})"},
      {"revise", [](auto& s) { s.decide_plan("Q1", false, std::nullopt); }, "POST", "/api/principal/questions/answer",
       R"({"id":"Q1","revise":""})"},
      {"answer",
       [&](auto& s) {
         s.answer_question("Q2", {{"Which?", first}, {"Which?", later}});
       },
       "POST", "/api/principal/questions/answer",
       R"({"answers":{"Which?":{"labels":["B","C"],"other":"more"}},"id":"Q2"})"},
      {"consent", [](auto& s) { s.set_ai_consent(false); }, "POST", "/api/principal/ai-consent",
       R"({"consent":false,"version":"2026-10-19"})"},
      {"report", [](auto& s) { s.report_ai_output("s", "m", "harmful", "n", "e", "c", "v"); }, "POST",
       "/api/principal/chat/report",
       R"({"app_version":"v","client":"c","excerpt":"e","message_id":"m","note":"n","reason":"harmful","session":"s"})"},
  };
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("*", row.target, 200, "{}");
    auto s = shell();
    try {
      row.call(*s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what();
      continue;
    }
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u) << row.name;
    EXPECT_EQ(requests[0].method, row.method) << row.name;
    EXPECT_EQ(requests[0].target, row.target) << row.name;
    EXPECT_EQ(requests[0].body, row.body) << row.name;
  }
}

TEST_F(PrincipalShellTest, WhatTheShellMakesOfAnswers) {
  struct Row {
    const char* answer;
    std::optional<bool> deleted;    // delete_account
    std::optional<bool> consented;  // ai_consented
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"{}", true, false, std::nullopt},
      {R"({"complete":false,"consented":1})", false, false, std::nullopt},
      {R"({"complete":"no","consented":true})", true, true, std::nullopt},
      {"[]", std::nullopt, std::nullopt, "json: expected a JSON object"},
  };
  for (const Row& row : rows) {
    peer_->script("POST", "/api/principal/account/delete", 200, row.answer);
    peer_->script("GET", "/api/principal/ai-consent", 200, row.answer);
    auto s = shell();
    if (row.error) {
      EXPECT_EQ(kestrin_error_of([&] { s->delete_account(); }).display(), *row.error) << row.answer;
      EXPECT_EQ(kestrin_error_of([&] { s->ai_consented(); }).display(), *row.error) << row.answer;
      continue;
    }
    EXPECT_EQ(s->delete_account(), *row.deleted) << row.answer;
    EXPECT_EQ(s->ai_consented(), *row.consented) << row.answer;
  }
  peer_->script("POST", "/api/principal/sessions", 200, R"({"session":3})");
  EXPECT_EQ(kestrin_error_of([&] { shell()->launch_chat(); }),
            (KestrinError{KestrinError::Other{"no session in the answer"}}));
  EXPECT_FALSE(shell()->is_fixture());
}

TEST_F(PrincipalShellTest, TheLiveListAndASecondWatch) {
  peer_->script_socket(
      "/api/principal/state/ws",
      {kestrin_test::SocketPlay{
          0,
          {kestrin_test::SocketFrame::text(
              R"({"type":"state","sessions":[{"name":"a","label":"  "},{"name":"b","label":" Trip ","question":{"id":"Q"}}]})")},
          std::pair{4401, std::string("gone")},
          100}});
  auto log = std::make_shared<kestrin_test::CallLog>();
  auto s = shell();
  s->stop_watching();  // nothing to stop
  s->watch(std::make_shared<RowListener>(log));
  ASSERT_TRUE(log->wait_for("closed:4401", 1, 5s));
  EXPECT_EQ(log->whats(), (std::vector<std::string>{"rows:a=Chat 1;b=Trip?;", "closed:4401"}));
  auto second = std::make_shared<kestrin_test::CallLog>();
  s->watch(std::make_shared<RowListener>(second));
  ASSERT_TRUE(second->wait_for("closed:4401", 1, 5s));
  std::this_thread::sleep_for(2300ms);
  EXPECT_EQ(log->count("closed:4401"), 1u);  // the first stream was stopped
  s->stop_watching();
}

TEST_F(PrincipalShellTest, OpenChatTakesOnlyItsOwnSendsFromTheOutbox) {
  std::ofstream(dir_.path() / "principal-outbox.json")
      << R"([{"id":"1","session":"a","text":"x","createdAt":1,"failed":true},)"
      << R"({"id":"2","session":"b","text":"y","createdAt":1,"waiting":"Not sent","failed":true},)"
      << R"({"id":"3","session":"a","text":"z","createdAt":2,"acceptedAt":null,"failed":true,"more":0}])";
  auto listener = std::make_shared<LastSnapshot>();
  auto s = shell();
  auto view = s->open_chat("a", listener);
  kestrin::PrincipalChatSnapshot first;
  {
    std::lock_guard lock{listener->mutex};  // the delivery thread may be adding its own by now
    ASSERT_GE(listener->snapshots.size(), 1u);
    first = listener->snapshots[0];
  }
  EXPECT_EQ(first.session, "a");
  ASSERT_EQ(first.pending.size(), 2u);
  EXPECT_EQ(first.pending[0].id, "1");
  EXPECT_EQ(first.pending[1].id, "3");
  EXPECT_FALSE(first.connected);
  ASSERT_TRUE(kestrin_test::eventually(
      [&] {
        for (const auto& r : peer_->requests()) {
          if (r.path() == "/api/principal/chat/stream") return r.target == "/api/principal/chat/stream?session=a";
        }
        return false;
      },
      3s));
  view->stop();

  testing_support::TempFolder empty;
  auto none = PrincipalShell::create(peer_->base(), empty.path().string(), std::make_shared<kestrin_test::FakeTokens>())
                  ->open_chat("a", std::make_shared<LastSnapshot>());
  EXPECT_TRUE(none->snapshot().pending.empty());
}

TEST_F(PrincipalShellTest, OneChatOpenedTwiceSendsEachMessageOnce) {
  // A slow server, so that both views' first passes run while the waiting entry is on its way.
  peer_->script("POST", "/api/principal/chat/send", {kestrin_test::ScriptedAnswer{200, "{}", {}, 300}});
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::ofstream(dir_.path() / "principal-outbox.json")
      << R"([{"id":"w","session":"a","text":"queued","createdAt":)" << now - 1000
      << R"(,"waiting":"Waiting for connection…","failed":false}])";
  const auto sends = [&] {
    std::size_t n = 0;
    for (const auto& r : peer_->requests()) n += r.path() == "/api/principal/chat/send";
    return n;
  };
  auto s = shell();
  auto window = std::make_shared<LastSnapshot>();
  auto again = std::make_shared<LastSnapshot>();
  auto one = s->open_chat("a", window);
  auto two = s->open_chat("a", again);
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends() >= 1; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sends(), 1u);

  two->send("typed in the second window");
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends() >= 2; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sends(), 2u);
  const auto seen = one->snapshot().pending;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, "typed in the second window");
  EXPECT_EQ(seen, two->snapshot().pending);
  {
    std::lock_guard lock{window->mutex};  // the first window was told of the second's send
    ASSERT_FALSE(window->snapshots.empty());
    EXPECT_EQ(window->snapshots.back().pending.size(), 2u);
  }
  one->stop();
  two->stop();
}

TEST(PrincipalShellFixture, ShowsTheCannedChatsAndSendsNothing) {
  testing_support::TempFolder dir;
  {
    std::ofstream(dir.path() / "chats.json")
        << R"({"chats":[{"name":"a","label":"Plans"},{"name":"b"}],"thinking":["b"],"ai_consent":false,"x":1,)"
        << R"("messages":{"a":[{"id":"1","direction":"from_session","text":"hello","created_at":5},)"
        << R"({"id":"1","direction":"from_session","text":"again","created_at":6}]}})";
  }
  auto shell = PrincipalShell::fixture(dir.path().string());
  EXPECT_TRUE(shell->is_fixture());
  auto log = std::make_shared<kestrin_test::CallLog>();
  shell->watch(std::make_shared<RowListener>(log));
  EXPECT_EQ(log->whats(), std::vector<std::string>{"rows:a=Plans;b=Chat 2;"});
  shell->stop_watching();

  struct Row {
    const char* session;
    std::size_t messages;
    bool thinking;
  };
  for (const Row& row : {Row{"a", 1, false}, Row{"b", 0, true}, Row{"c", 0, false}}) {
    auto listener = std::make_shared<LastSnapshot>();
    auto view = shell->open_chat(row.session, listener);
    ASSERT_EQ(listener->snapshots.size(), 1u) << row.session;
    EXPECT_EQ(listener->snapshots[0].messages.size(), row.messages) << row.session;
    EXPECT_EQ(listener->snapshots[0].thinking, row.thinking) << row.session;
    EXPECT_TRUE(listener->snapshots[0].connected) << row.session;
    view->send(" kept here ");
    EXPECT_EQ(view->snapshot().pending.size(), 1u) << row.session;
  }
  EXPECT_FALSE(shell->ai_consented());
  shell->set_ai_consent(true);
  EXPECT_TRUE(shell->ai_consented());
  EXPECT_TRUE(shell->delete_account());
  EXPECT_EQ(kestrin_error_of([&] { shell->launch_chat(); }), (KestrinError{KestrinError::Other{"fixture"}}));
  EXPECT_NO_THROW(shell->rename_chat("a", "x"));
  EXPECT_NO_THROW(shell->decide_plan("q", true, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "principal-outbox.json"));

  testing_support::TempFolder bare;
  { std::ofstream(bare.path() / "chats.json") << "{}"; }
  EXPECT_TRUE(PrincipalShell::fixture(bare.path().string())->ai_consented());
  // A chats list that is no list, and the whole file as an array of the members in field order: the file is one
  // JSON object.
  for (const char* text : {R"({"chats":{}})", R"([[],{},[],false])", "[]"}) {
    { std::ofstream(bare.path() / "chats.json") << text; }
    EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(
        kestrin_error_of([&] { PrincipalShell::fixture(bare.path().string()); }).value))
        << text;
  }
  EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(
      kestrin_error_of([&] { PrincipalShell::fixture((bare.path() / "none").string()); }).value));
  // A chats.json that cannot be read is a failed read, never an empty or cut-short text.
  const struct {
    testing_support::FailingRead kind;
    const char* words;
  } unreadable[] = {{testing_support::FailingRead::Folder, "Is a directory"},
                    {testing_support::FailingRead::Eio, "Input/output error"}};
  for (const auto& row : unreadable) {
    testing_support::make_failing_read(bare.path() / "chats.json", row.kind);
    const KestrinError error = kestrin_error_of([&] { PrincipalShell::fixture(bare.path().string()); });
    EXPECT_EQ(error, (KestrinError{KestrinError::Io{(bare.path() / "chats.json").string() + ": " + row.words}}))
        << error.display();
  }
}

}  // namespace
