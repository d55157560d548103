// Reading and writing the server's records: defaults, refusals, writers and interface codecs.
#include <gtest/gtest.h>

#include <string>

#include "kit/ffi/buffer.h"
#include "kit/ffi/codec.h"
#include "kit/json/json.h"
#include "src/model/account_mgr.api.h"
#include "src/model/chat_log.h"
#include "src/json_text.h"
#include "src/model/questions.h"
#include "src/model/reactions.h"
#include "src/model/session_prefs.h"
#include "src/model/state_frame.h"
#include "src/model/task_sessions.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;
namespace ffi = vesk::kit::ffi;

// Reads the text as T and reports just whether that worked, as "ok" or the reader's message. The
// error is expected to hold its Json alternative; with any other one, std::get throws and the test
// fails.
template <class T>
std::string outcome(std::string_view text) {
  try {
    json::from_text<T>(text);
    return "ok";
  } catch (const vesk::kit::KitError& e) {
    return std::get<vesk::kit::KitError::Json>(e.value).detail;
  }
}

// Writes a value with its codec and reads it back from the resulting bytes. The final expect_end
// catches a reader that consumes less than the writer produced, which comparing the values alone
// could miss.
template <class T>
T round_trip(const T& v) {
  ffi::Writer w;
  ffi::Codec<T>::write(w, v);
  ffi::OwnedBuffer buf(w.take());
  ffi::Reader r(buf.bytes());
  T back = ffi::Codec<T>::read(r);
  r.expect_end();
  return back;
}

// One JSON text and how reading it must turn out.
struct Row {
  std::string text;
  std::string expect;  // "ok" or the beginning of the reader's message
};

// Messages are compared by their beginning, so a row can leave out details that follow, such as
// the type expected or a position. The type T has to be named at the call, since it cannot be
// deduced from the rows.
template <class T>
void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    const std::string got = outcome<T>(row.text);
    EXPECT_TRUE(got.starts_with(row.expect)) << row.text << "\n  got:  " << got << "\n  want: " << row.expect;
  }
}

// ---- state frame and session entries

TEST(StateFrameJson, EmptyObjectIsTheDefaultFrame) {
  const auto frame = json::from_text<StateFrame>("{}");
  EXPECT_EQ(frame, StateFrame{});
  EXPECT_EQ(frame.kind, "state");
  // Keys are written in sorted order and absent optional values of the frame as null, so equal
  // frames give equal text.
  EXPECT_EQ(cache_key(frame),
            R"({"activity":{},"defaultModel":null,"focus":null,"labels":{},"lastSent":{},"models":{},)"
            R"("questions":{},"sessions":[],"task_sessions":[],"ts":0,"type":"state"})");
}

// The frame's ts is 123456 but is written as 0: the time alone must not make a frame look changed.
// The entry's absent origin is left out instead of being written as null.
TEST(StateFrameJson, CanonicalTextOfTheExampleFrame) {
  StateFrame f;
  f.focus = "claude1";
  SessionEntry e;
  e.name = "claude1";
  e.created = "2026-03-01T09:00:00Z";
  e.generation = 7;
  f.sessions.push_back(e);
  f.labels["claude1"] = "Docs";
  f.last_sent["claude1"] = 812;
  f.ts = 123456;
  EXPECT_EQ(cache_key(f),
            R"({"activity":{},"defaultModel":null,"focus":"claude1","labels":{"claude1":"Docs"},"lastSent":{"claude1":812},)"
            R"("models":{},"questions":{},"sessions":[{"created":"2026-03-01T09:00:00Z","generation":7,"harness":"CL",)"
            R"("isCorrl":false,"name":"claude1","rateLimited":false}],"task_sessions":[],"ts":0,"type":"state"})");
}

TEST(StateFrameJson, ReadsEntriesAndWritesThemCanonically) {
  const auto f = json::from_text<StateFrame>(R"({"type":"hb"})");
  EXPECT_EQ(f.kind, "hb");
  EXPECT_TRUE(f.sessions.empty());

  // A null focus is read as absent, whereas null for a list such as sessions is refused in the
  // table further down.
  const auto g = json::from_text<StateFrame>(R"({"sessions":[{}],"focus":null,"ts":5})");
  ASSERT_EQ(g.sessions.size(), 1u);
  EXPECT_EQ(g.sessions[0], SessionEntry{});
  EXPECT_EQ(g.sessions[0].harness, "CL");
  EXPECT_EQ(json::to_text(g.sessions[0]), R"({"created":"","harness":"CL","isCorrl":false,"name":"","rateLimited":false})");
  EXPECT_FALSE(g.focus);

  // An empty origin is a value and is written, while an absent one leaves no key. The two have to
  // stay distinguishable.
  SessionEntry o;
  o.origin = "";
  EXPECT_EQ(json::to_text(o), R"({"created":"","harness":"CL","isCorrl":false,"name":"","origin":"","rateLimited":false})");

  // A map that names one session twice keeps the second value.
  EXPECT_EQ(json::from_text<StateFrame>(R"({"labels":{"a":"x","a":"y"}})").labels.at("a"), "y");
}

// Unknown keys are skipped at any depth whatever their value, but a repeated known key is an
// error. 9223372036854775808 is one more than a signed 64-bit integer can hold. A record may also
// come as an array of its fields in order: ["hb",3] fills the first two and leaves defaults for
// the rest, and more than 11 elements are refused.
TEST(StateFrameJson, RefusesWhatTheRulesRefuse) {
  check_rows<StateFrame>({
      {R"({"type":"state","type":"hb"})", "duplicate field `type`"},
      {R"({"ts":"5"})", "invalid type: string, expected i64"},
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{"isCorrl":1}]})", "invalid type: integer, expected a boolean"},
      {R"({"sessions":[{"generation":1.5}]})", "invalid type: floating point"},
      {R"({"sessions":[{"generation":9223372036854775808}]})", "invalid value"},
      {R"({"labels":{"a":1}})", "invalid type: integer, expected a string"},
      {R"({"questions":{"a":{"created_ms":"5"}}})", "invalid type: string"},
      {R"({"unknown":[1,{"x":null}],"sessions":[{"zzz":true}]})", "ok"},
      {R"({} x)", "trailing characters"},
      {R"(["hb",3])", "ok"},
      {R"(["hb",3,[],{},{},{},null,{},null,[],{},"extra"])", "invalid length 12, expected struct StateFrame with 11 elements"},
      {R"("state")", "invalid type"},
  });
}

// The first two frames differ in ts and in the order of the labels, neither of which shows in the
// text. The third swaps its sessions, which is a real difference because the list is ordered.
TEST(StateFrameJson, CanonicalTextIgnoresTsAndMapOrderButNotSessionOrder) {
  const auto a = json::from_text<StateFrame>(
      R"({"ts":1,"labels":{"b":"2","a":"1"},"sessions":[{"name":"x"},{"name":"y"}]})");
  const auto b = json::from_text<StateFrame>(
      R"({"ts":2,"labels":{"a":"1","b":"2"},"sessions":[{"name":"x"},{"name":"y"}]})");
  const auto c = json::from_text<StateFrame>(
      R"({"ts":2,"labels":{"a":"1","b":"2"},"sessions":[{"name":"y"},{"name":"x"}]})");
  EXPECT_EQ(cache_key(a), cache_key(b));
  EXPECT_NE(cache_key(b), cache_key(c));
  auto back = json::from_text<StateFrame>(cache_key(a));
  EXPECT_EQ(back.ts, 0);
  // The canonical text has lost the time, so it is put back before comparing. The rest of the
  // frame must have survived.
  back.ts = a.ts;
  EXPECT_EQ(back, a);
}

// Entries get the same defaults here as inside a state frame.
TEST(StateFrameJson, SessionListResponse) {
  EXPECT_TRUE(json::from_text<SessionListResponse>("{}").sessions.empty());
  const auto r = json::from_text<SessionListResponse>(R"({"sessions":[{"name":"claude1"}]})");
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.sessions[0].name, "claude1");
  EXPECT_EQ(r.sessions[0].harness, "CL");
}

// The three inputs of the rule and the identifier they must give.
struct IdRow {
  std::optional<int64_t> generation;
  bool is_corrl;
  std::string created;
  std::string id;
};

// A generation decides first, and 0 or a negative one counts as present: 7 gives "g7" even with
// is_corrl set. Without it, is_corrl or an empty creation time gives "n", and otherwise the time
// follows a "c". The INT64_MIN row covers the one value whose sign cannot be flipped in 64 bits.
TEST(SessionEntryRules, InstanceId) {
  const IdRow rows[] = {
      {0, false, "", "g0"},
      {-3, false, "x", "g-3"},
      {7, true, "x", "g7"},
      {std::nullopt, true, "2026-03-01T09:00:00Z", "n"},
      {std::nullopt, false, "", "n"},
      {std::nullopt, false, "2026-03-01T09:00:00Z", "c2026-03-01T09:00:00Z"},
      {INT64_MIN, false, "", "g-9223372036854775808"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(session_instance_id(row.generation, row.is_corrl, row.created), row.id) << row.id;
}

// A name is exactly "claude" or "opencode" followed by at least one ASCII digit, leading zeros
// allowed. The rows with an Arabic digit and with "+1" would slip through a check based on Unicode
// digits or on number parsing.
TEST(SessionEntryRules, InteractiveNames) {
  for (std::string_view yes : {"claude1", "claude01", "opencode12"}) EXPECT_TRUE(is_interactive_name(yes)) << yes;
  for (std::string_view no : {"claude", "opencode", "Claude1", "claude-1", "claude 1", "claude1a", "claudette1",
                              " claude1", "claude\xD9\xA1", "claude+1"})
    EXPECT_FALSE(is_interactive_name(no)) << no;
}

// The result points to the first entry with that name, or is null. Case matters, and a second
// entry of the same name is not reached this way.
TEST(SessionEntryRules, EntryFindsTheFirstExactName) {
  StateFrame f;
  f.sessions = {SessionEntry{.name = "claude1", .created = "a"}, SessionEntry{.name = "claude1", .created = "b"}};
  ASSERT_NE(entry(f, "claude1"), nullptr);
  EXPECT_EQ(entry(f, "claude1")->created, "a");
  EXPECT_EQ(entry(f, "Claude1"), nullptr);
  EXPECT_EQ(entry(StateFrame{}, "claude1"), nullptr);
}

// ---- task sessions, tokens, spawn result

TEST(TaskRecordsJson, DefaultsAndTheOneRequiredKey) {
  // A missing key gives the member's default in these records, so an empty object equals a
  // default-built value.
  EXPECT_EQ(json::from_text<TaskSession>("{}"), TaskSession{});
  EXPECT_EQ(json::from_text<HealTaskInfo>("{}"), HealTaskInfo{});
  EXPECT_EQ(json::from_text<SessionTasksResponse>("{}"), SessionTasksResponse{});
  EXPECT_EQ(json::from_text<SpawnResult>("{}"), SpawnResult{});
  EXPECT_EQ(json::from_text<TerminalToken>("{}"), TerminalToken{});
  // The token must be present but may be empty. As an array the record needs exactly one element,
  // because there is no default to fill in.
  EXPECT_EQ(json::from_text<StateTokenResponse>(R"({"token":""})").token, "");
  check_rows<StateTokenResponse>({
      {"{}", "missing field `token`"},
      {"[]", "invalid length 0, expected struct StateTokenResponse with 1 element"},
      {R"(["t"])", "ok"},
      {R"(["t","u"])", "invalid length 2, expected struct StateTokenResponse with 1 element"},
  });
  // Null is accepted where the value is optional, as with attachCmd and created_at, and refused
  // for plain ones such as task_id.
  check_rows<SpawnResult>({{R"({"ok":"true"})", "invalid type"}, {R"({"ok":false,"attachCmd":null})", "ok"}});
  check_rows<SessionTasksResponse>({{R"({"heal_tasks":[]})", "invalid type: sequence, expected a map"}});
  check_rows<TaskSession>({{R"({"task_id":3})", "invalid type"}, {R"({"task_id":null})", "invalid type: null"},
                           {R"({"created_at":null})", "ok"}});
  // The repeated "h" is a map key, not a field of the record, so it is no error and the later
  // value replaces the earlier one.
  const auto tasks = json::from_text<SessionTasksResponse>(
      R"({"heal_tasks":{"h":{"title":"a"},"h":{"title":"b","system":"s"}}})");
  EXPECT_EQ(tasks.heal_tasks.at("h"), (HealTaskInfo{"b", "s"}));
}

// The members are given in declaration order, but the keys come out sorted: session_name precedes
// task_id. An absent created_at leaves no key behind.
TEST(TaskRecordsJson, TaskSessionWrittenSortedWithoutAbsentCreatedAt) {
  TaskSession t{"t1", "heal", "claude1", std::nullopt};
  EXPECT_EQ(json::to_text(t), R"({"session_name":"claude1","task_id":"t1","task_system":"heal"})");
  t.created_at = "2026-03-01T09:00:00Z";
  EXPECT_EQ(json::to_text(t),
            R"({"created_at":"2026-03-01T09:00:00Z","session_name":"claude1","task_id":"t1","task_system":"heal"})");
}

// ---- held questions

TEST(QuestionsJson, DefaultsPlanRuleAndRefusals) {
  // An empty object gives a usable question whose tool and kind have defaults of their own rather
  // than empty strings.
  const auto q = json::from_text<PendingQuestion>("{}");
  EXPECT_EQ(q, PendingQuestion{});
  EXPECT_EQ(q.tool, "AskUserQuestion");
  EXPECT_EQ(q.kind, "question");
  EXPECT_FALSE(is_plan(q));
  // Either sign is enough: a kind of "plan", or the tool "ExitPlanMode" even when the kind says
  // "question". Both are compared with exact case.
  EXPECT_TRUE(is_plan(json::from_text<PendingQuestion>(R"({"kind":"plan"})")));
  EXPECT_TRUE(is_plan(json::from_text<PendingQuestion>(R"({"tool":"ExitPlanMode","kind":"question"})")));
  EXPECT_FALSE(is_plan(json::from_text<PendingQuestion>(R"({"kind":"Plan"})")));
  EXPECT_FALSE(is_plan(json::from_text<PendingQuestion>(R"({"tool":"exitplanmode"})")));

  const auto one = json::from_text<PendingQuestion>(
      R"({"input":{"questions":[{"question":"Which?","options":[{"label":"A"}]}]}})");
  ASSERT_EQ(one.input.questions.size(), 1u);
  EXPECT_EQ(one.input.questions[0].header, "");
  EXPECT_FALSE(one.input.questions[0].multi_select);
  EXPECT_EQ(one.input.questions[0].options, (std::vector<QuestionOption>{{"A", "", ""}}));

  // The keys mix two styles, created_ms and image_url against multiSelect. Each is written here in
  // the other style, so it counts as unknown, is skipped, and the default stays.
  const auto skipped = json::from_text<PendingQuestion>(
      R"({"createdMs":5,"input":{"questions":[{"multi_select":true,"options":[{"imageUrl":"x"}]}]}})");
  EXPECT_EQ(skipped.created_ms, 0);
  EXPECT_FALSE(skipped.input.questions[0].multi_select);
  EXPECT_EQ(skipped.input.questions[0].options[0].image_url, "");

  // An option may also be an array of up to three values in order, so ["A"] sets the label alone
  // and a fourth value is refused.
  check_rows<PendingQuestion>({
      {R"({"created_ms":1.5})", "invalid type: floating point, expected i64"},
      {R"({"created_ms":"5"})", "invalid type: string, expected i64"},
      {R"({"created_ms":5})", "ok"},
      {R"({"input":{"questions":[{"options":[["A","d","u","x"]]}]}})", "invalid length 4, expected struct QuestionOption with 3 elements"},
      {R"({"input":{"questions":[{"options":[["A"]]}]}})", "ok"},
  });
}

// Empty values such as plan are written too, unlike absent optional ones. The sorting applies
// inside the nested objects as well, where description comes before label.
TEST(QuestionsJson, WrittenWithEveryKeySorted) {
  PendingQuestion q;
  q.id = "q1";
  q.input.questions.push_back(QuestionItem{"Which?", "H", {QuestionOption{"A", "d", "/i.png"}}, true});
  EXPECT_EQ(json::to_text(q),
            R"({"created_ms":0,"id":"q1","input":{"plan":"","questions":[{"header":"H","multiSelect":true,)"
            R"("options":[{"description":"d","image_url":"/i.png","label":"A"}],"question":"Which?"}]},)"
            R"("kind":"question","tool":"AskUserQuestion"})");
}

// ---- preferences

TEST(SessionPrefsJson, ReadsDefaultsAndWritesBothForms) {
  EXPECT_EQ(json::from_text<SessionPrefs>("{}"), SessionPrefs{});
  // The unknown showFooSessions is skipped without looking at its type, so the 1 does no harm
  // where a known key would need a boolean. The preferences that are not mentioned keep their
  // defaults, some of which are true.
  const auto p = json::from_text<SessionPrefs>(R"({"sortOrder":"recent","showHealSessions":true,"showFooSessions":1})");
  EXPECT_TRUE(p.show_heal_sessions);
  EXPECT_FALSE(p.show_intel_sessions);
  EXPECT_TRUE(p.show_pasn_sessions && p.show_inbox_sessions && p.show_parked_sessions && p.show_other_sessions);
  EXPECT_EQ(p.sort_order, "recent");

  // There are two written forms. prefs_text keeps the order in which the members are declared,
  // while prefs_body sorts the keys, so showInboxSessions comes before showIntelSessions.
  const std::string text = prefs_text(SessionPrefs{});
  EXPECT_EQ(text,
            R"({"showHealSessions":false,"showIntelSessions":false,"showPasnSessions":true,"showInboxSessions":true,)"
            R"("showParkedSessions":true,"showOtherSessions":true,"sortOrder":"numeric"})");
  EXPECT_EQ(json::from_text<SessionPrefs>(text), SessionPrefs{});
  EXPECT_EQ(prefs_body(SessionPrefs{}),
            R"({"showHealSessions":false,"showInboxSessions":true,"showIntelSessions":false,"showOtherSessions":true,)"
            R"("showParkedSessions":true,"showPasnSessions":true,"sortOrder":"numeric"})");

  // A missing envelope key and an empty prefs object both mean the defaults.
  EXPECT_EQ(json::from_text<PrefsEnvelope>("{}").prefs, SessionPrefs{});
  EXPECT_EQ(json::from_text<PrefsEnvelope>(R"({"prefs":{}})").prefs, SessionPrefs{});
  // Changes a preference that is true by default, since false would otherwise not show that the
  // value was read at all.
  SessionPrefs no_pasn;
  no_pasn.show_pasn_sessions = false;
  EXPECT_EQ(json::from_text<PrefsEnvelope>(R"({"prefs":{"showPasnSessions":false}})").prefs, no_pasn);

  // As an array, the preferences may be cut short but not exceed seven values.
  check_rows<SessionPrefs>({
      {R"({"showHealSessions":true,"showHealSessions":false})", "duplicate field `showHealSessions`"},
      {R"({"showHealSessions":"true"})", "invalid type"},
      {R"({"showHealSessions":null})", "invalid type: null"},
      {R"([true,false,true,true,true,true,"recent","x"])", "invalid length 8, expected struct SessionPrefs with 7 elements"},
      {R"([true])", "ok"},
      {R"({} {})", "trailing characters"},
  });
}

// ---- account manager

TEST(AccountMgrJson, ReadsAsTheTablesSay) {
  EXPECT_EQ(json::from_text<AccountMgrState>("{}"), AccountMgrState{});
  // An empty healerGate is a gate with default values, whereas null means that there is none. The
  // two must not be merged.
  EXPECT_EQ(json::from_text<AccountMgrState>(R"({"healerGate":{}})").healer_gate, HealerGate{});
  EXPECT_FALSE(json::from_text<AccountMgrState>(R"({"healerGate":null})").healer_gate);
  EXPECT_EQ(json::from_text<AccountMgrState>(R"({"accounts":[{"isCurrent":true}]})").accounts,
            (std::vector<AccountSummary>{{std::nullopt, true}}));
  EXPECT_EQ(json::from_text<AccountMgrState>(R"({"healerGate":{"anyExhausted":true,"gated":[{"model":"m"}]}})").healer_gate,
            (HealerGate{true, {GatedModel{"m", std::nullopt}}}));
  // Keys in the wrong style are ignored without an error. The gate and its one model still exist
  // because their own keys are right, but they hold nothing except defaults.
  const auto skipped = json::from_text<AccountMgrState>(
      R"({"login_url":"a","current_model":"b","healerGate":{"any_exhausted":true,"gated":[{"exhaustedUntil":"x"}]}})");
  EXPECT_FALSE(skipped.login_url);
  EXPECT_FALSE(skipped.current_model);
  EXPECT_EQ(skipped.healer_gate, (HealerGate{false, {GatedModel{}}}));
  // The lists and the model name are not optional, so null is refused for them.
  check_rows<AccountMgrState>({{R"({"accounts":null})", "invalid type: null, expected a sequence"},
                               {R"({"healerGate":{"gated":[{"model":null}]}})", "invalid type: null"}});
}

// ---- chat messages and reactions

TEST(ChatJson, MessagesNeedEveryKey) {
  // Unlike the records above, a message has no defaults: each of the four keys must be there, and
  // the array form needs exactly four values. Unknown keys such as "x" are still skipped.
  EXPECT_EQ(json::from_text<ChatMessage>(R"({"id":"1","direction":"from_orik","text":"hi","created_at":5,"x":[]})"),
            (ChatMessage{"1", "from_orik", "hi", 5}));
  EXPECT_EQ(json::from_text<ChatMessage>(R"(["1","d","t",-2])"), (ChatMessage{"1", "d", "t", -2}));
  check_rows<ChatMessage>({
      {R"({"id":"1","direction":"d","text":"t"})", "missing field `created_at`"},
      {R"({"direction":"d","text":"t","created_at":1})", "missing field `id`"},
      {R"({"id":"1","id":"2","direction":"d","text":"t","created_at":1})", "duplicate field `id`"},
      {R"({"id":1,"direction":"d","text":"t","created_at":1})", "invalid type"},
      {R"(["1","d","t"])", "invalid length 3, expected struct ChatMessage with 4 elements"},
      {R"(["1","d","t",1,2])", "invalid length 5, expected struct ChatMessage with 4 elements"},
  });
  // Written in declaration order rather than sorted, with the newline escaped.
  EXPECT_EQ(json::to_text(ChatMessage{"1", "d", "t\n", 5}), R"({"id":"1","direction":"d","text":"t\n","created_at":5})");
  EXPECT_EQ(json::from_text<std::vector<ChatMessage>>(R"([{"id":"1","direction":"d","text":"t","created_at":1}])").size(), 1u);
}

// The last value may be missing and is then 0, both as an object and as an array. The error for a
// single value still speaks of three elements, the full length.
TEST(ReactionsJson, TwoOrThreeValues) {
  EXPECT_EQ(json::from_text<ChatReaction>(R"({"message_id":"m","emoji":"e"})"), (ChatReaction{"m", "e", 0}));
  EXPECT_EQ(json::from_text<ChatReaction>(R"(["m","e"])"), (ChatReaction{"m", "e", 0}));
  EXPECT_EQ(json::from_text<ChatReaction>(R"(["m","e",9])"), (ChatReaction{"m", "e", 9}));
  check_rows<ChatReaction>({
      {R"({"message_id":"m"})", "missing field `emoji`"},
      {R"(["m"])", "invalid length 1, expected struct ChatReaction with 3 elements"},
      {R"(["m","e",1,2])", "invalid length 4, expected struct ChatReaction with 3 elements"},
  });
  EXPECT_TRUE(json::from_text<ReactionsResponse>("{}").reactions.empty());
  check_rows<ReactionsResponse>({{R"({"reactions":[{"emoji":"e"}]})", "missing field `message_id`"}});
}

TEST(CoreJson, FailuresBecomeKestrinJson) {
  try {
    // from_json must turn the reader's error into a KestrinError whose text starts with "json: "
    // and includes the position. FAIL ends the test if nothing is thrown.
    from_json<StateTokenResponse>("{}");
    FAIL();
  } catch (const KestrinError& e) {
    EXPECT_EQ(e.display(), "json: missing field `token` at line 1, column 2");
  }
}

// ---- the interface codecs

TEST(RecordCodecs, RoundTripEveryRecordThatCrosses) {
  // Built from JSON to fill nested members briefly. It includes negative numbers, an origin that
  // is empty but present, and a two-byte character, which would show a codec that confuses empty
  // with absent or characters with bytes.
  StateFrame f = json::from_text<StateFrame>(
      R"({"type":"state","ts":-9,"sessions":[{"name":"claude1","generation":-1,"origin":"","loginUrl":"u"}],)"
      R"("labels":{"a":"b"},"lastSent":{"a":-1},"focus":"claude1","defaultModel":"m",)"
      R"("task_sessions":[{"task_id":"t","created_at":"c"}],"questions":{"claude1":{"id":"q","input":)"
      R"({"questions":[{"options":[{"label":"\u00e9"}],"multiSelect":true}],"plan":"p"}}}})");
  EXPECT_EQ(round_trip(f), f);
  // Each preference is the opposite of its default, so one that the codec leaves out cannot come
  // back right by chance.
  EXPECT_EQ(round_trip(SessionPrefs{true, true, false, false, false, false, "recent"}),
            (SessionPrefs{true, true, false, false, false, false, "recent"}));
  // The optional values are filled in here and below, so the codec has to carry the value itself
  // and not just its absence.
  const SessionTasksResponse tasks{{TaskSession{"a", "b", "c", "d"}}, {{"k", HealTaskInfo{"t", "s"}}}};
  EXPECT_EQ(round_trip(tasks), tasks);
  EXPECT_EQ(round_trip(SpawnResult{true, "claude2", "tmux a"}), (SpawnResult{true, "claude2", "tmux a"}));
  EXPECT_EQ(round_trip(TerminalToken{"t", "screen"}), (TerminalToken{"t", "screen"}));
  const QuestionPick pick{{"A", "B"}, "other"};
  EXPECT_EQ(round_trip(pick), pick);
  const AccountMgrState acc{{AccountSummary{"e@x", true}}, "u", HealerGate{true, {GatedModel{"m", "t"}}}, "cm"};
  EXPECT_EQ(round_trip(acc), acc);
  // Uses the smallest 64-bit number and a four-byte character, the extremes for the integer and
  // the text encoding.
  EXPECT_EQ(round_trip(ChatMessage{"1", "from_orik", "\xF0\x9F\x91\x8D", INT64_MIN}),
            (ChatMessage{"1", "from_orik", "\xF0\x9F\x91\x8D", INT64_MIN}));
  EXPECT_EQ(round_trip(ChatReaction{"m", "e", 3}), (ChatReaction{"m", "e", 3}));
  EXPECT_EQ(round_trip(MessageReactions{"m", {"a", "b"}}), (MessageReactions{"m", {"a", "b"}}));
  EXPECT_EQ(round_trip(ReactionTurn{"e", "q"}), (ReactionTurn{"e", "q"}));
}

}  // namespace
}  // namespace kestrin
