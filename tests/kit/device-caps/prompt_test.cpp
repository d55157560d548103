/*
 * Checks the gate that decides whether a request may prompt the person, and the view that turns a
 * request into the lines of that prompt. A request passes through admit, which shows it or gives a
 * reason not to, and then answer, which records the choice and feeds the limits that later calls
 * to admit apply. Times are passed in as plain seconds, so the tests step to either side of each
 * limit without waiting. The gate's state is also carried through JSON and must come back equal.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kit/device-caps/prompt.h"
#include "kit/device-caps/resource.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;

// Builds a request that view accepts for an offered function: an owner's chat with a why line that
// is not blank. The requesting name stays unset, so the route reads "On Mac" unless a test sets
// it.
Request request(std::string cap, Resource res, std::string session = "s") {
  Request r;
  r.request_id = "r1";
  r.principal_hex = "aa";
  r.acting_device = "dd";
  r.acting_name = "Mac";
  r.session = std::move(session);
  r.session_label = "Planner";
  r.session_class = SessionClass::owner_chat;
  r.task = "t";
  r.why_source = WhySource::task_title;
  r.why = "tidy up";
  r.cap = std::move(cap);
  r.res = std::move(res);
  return r;
}

// The key is the SHA-256, in hex, of the session, a newline, the function name, a newline, and the
// elements of the resource tag joined by 0x1f. Python computes it independently, so a change in
// how the bytes are put together shows up even if the C++ side stays consistent with itself.
TEST(PromptGate, RequestKeyMatchesHashlibForEveryResourceKind) {
  // The rows cover the edges of the hashed bytes: text beyond ASCII must go in as UTF-8, an empty
  // query still adds its separator at the end, and a newline or 0x1f inside a text is hashed as it
  // stands, without escaping.
  const std::vector<Request> requests = {
      request("device.files.search", Resource::Folder{"/home/ana", "q é"}, "sé"),
      request("device.files.search", Resource::Folder{"/home/ana", ""}),
      request("device.link.open", Resource::Url{"https://example.org/a?b=c"}),
      request("device.clipboard.write", Resource::Text{"line\none\x1f"}),
      request("device.files.read", Resource::File{"/home/ana/a.txt"}),
      request("device.clipboard.read", Resource::Clipboard{}),
  };
  json::Value input = json::Value::array();
  for (const auto& r : requests) {
    json::Value row = json::Value::array();
    row.push(json::Value(r.session));
    row.push(json::Value(r.cap));
    // tags_json takes a list of tags, so the single tag arrives one level deeper and the script
    // reads it as tags[0].
    row.push(testing::tags_json({r.res.to_tag()}));
    input.push(std::move(row));
  }
  // The doubled backslashes leave the escapes for Python to read, while the single ones end the
  // lines of the script.
  const std::string script =
      "import hashlib, json, sys\n"
      "for s, cap, tags in json.load(sys.stdin):\n"
      "    pre = s.encode() + b'\\n' + cap.encode() + b'\\n' + '\\x1f'.join(tags[0]).encode()\n"
      "    print(hashlib.sha256(pre).hexdigest())\n";
  const std::string out = kestrin_test::run_peer({"python3", "-c", script}, json::dump(input));
  std::string expected;
  for (const auto& r : requests) expected += request_key(r) + "\n";
  EXPECT_EQ(out, expected);
  // The request id, the why line and the session label are not part of the key, so asking again in
  // other words still meets the earlier pending prompt or refusal.
  Request other = requests[0];
  other.request_id = "zz";
  other.why = "other";
  other.session_label = "x";
  EXPECT_EQ(request_key(other), request_key(requests[0]));
}

// Within one session, three prompts fit in a window of 3600 seconds, a pending or recently refused
// key is suppressed, and three refusals in a row start a cooldown. Each limit is tried one second
// before it ends and at the second it ends.
TEST(PromptGate, TimelineOfOneSession) {
  PromptGate gate;
  const std::int64_t t = 1'000'000;
  auto req = [](std::string path) { return request("device.files.read", Resource::File{std::move(path)}); };
  EXPECT_EQ(gate.admit(req("/a"), t), Admit::Show);
  EXPECT_EQ(gate.admit(req("/a"), t + 1), Admit::Suppressed);  // still pending
  EXPECT_EQ(gate.admit(req("/b"), t + 10), Admit::Show);
  EXPECT_EQ(gate.admit(req("/c"), t + 20), Admit::Show);
  EXPECT_EQ(gate.admit(req("/d"), t + 30), Admit::RateLimited);
  // The prompt shown at t is 3599 seconds old and still counts; one second later it is dropped and
  // a place is free.
  EXPECT_EQ(gate.admit(req("/d"), t + 3599), Admit::RateLimited);
  EXPECT_EQ(gate.admit(req("/d"), t + 3600), Admit::Show);  // t has left the window
  EXPECT_EQ(gate.sessions["s"].shown, (std::vector<std::int64_t>{t + 10, t + 20, t + 3600}));
  // Only the latest prompt shown is held as pending, so each new one replaces the key before it.
  EXPECT_EQ(gate.sessions["s"].pending, request_key(req("/d")));

  // Refused at T, refused again at T+100: suppressed until T+100+3599.
  PromptGate g2;
  const std::int64_t T = 5'000;
  EXPECT_EQ(g2.admit(req("/x"), T), Admit::Show);
  EXPECT_EQ(g2.answer(req("/x"), Choice::dont_allow, T), AgentOutcome::declined);
  EXPECT_EQ(g2.sessions["s"].pending, std::nullopt);
  // Nothing is pending any more; it is the refusal recorded at T that suppresses this one.
  EXPECT_EQ(g2.admit(req("/x"), T + 50), Admit::Suppressed);
  // No answer counts as a refusal, both for the key and for the row. The request was suppressed
  // just before, so answer does not depend on a prompt being pending.
  EXPECT_EQ(g2.answer(req("/x"), std::nullopt, T + 100), AgentOutcome::no_answer);
  EXPECT_EQ(g2.admit(req("/x"), T + 3699), Admit::Suppressed);
  // The third refusal in a row starts a cooldown of an hour from its own time.
  EXPECT_EQ(g2.answer(req("/y"), Choice::dont_allow, T + 200), AgentOutcome::cooldown);
  // The count starts again once the cooldown is set, so a single refusal after it does not start
  // another.
  EXPECT_EQ(g2.sessions["s"].refusals_in_row, 0u);
  // The cooldown runs until 5000 + 200 + 3600 = 8800: at 8799 it still holds, even for a path
  // never asked before, and at 8800 it is over.
  EXPECT_EQ(g2.admit(req("/z"), T + 200 + 3599), Admit::Cooldown);
  EXPECT_EQ(g2.admit(req("/z"), T + 200 + 3600), Admit::Show);
  EXPECT_EQ(g2.admit(req("/x"), T + 200 + 3600), Admit::Show);  // its refusals have left the window

  // Refuse, refuse, allow, refuse: no cooldown.
  PromptGate g3;
  EXPECT_EQ(g3.answer(req("/1"), Choice::dont_allow, T), AgentOutcome::declined);
  EXPECT_EQ(g3.answer(req("/2"), Choice::dont_allow, T), AgentOutcome::declined);
  // Allowing gives no refusal outcome and clears the row, so the refusal after it is the first
  // again and not the third.
  EXPECT_EQ(g3.answer(req("/3"), Choice::always, T), std::nullopt);
  EXPECT_EQ(g3.answer(req("/4"), Choice::dont_allow, T), AgentOutcome::declined);
  EXPECT_EQ(g3.sessions["s"].cooldown_until, 0);
  // Sessions are kept apart.
  EXPECT_EQ(g3.admit(request("device.files.read", Resource::File{"/1"}, "other"), T), Admit::Show);
}

// Sessions the box names cost nothing lasting: one with nothing left to limit is forgotten; all sessions
// together see at most 20 prompts an hour.
TEST(PromptGate, ForgetsIdleSessionsAndLimitsTheDevice) {
  PromptGate gate;
  const std::int64_t t = 1'000'000;
  auto in = [](std::string session, std::string path) {
    return request("device.files.read", Resource::File{std::move(path)}, std::move(session));
  };
  // Each session asks once and is allowed, so no limit of its own applies and only the count
  // across sessions can stop the next request.
  for (int i = 0; i < 20; ++i) {
    const auto r = in("claude" + std::to_string(100 + i), "/a");
    ASSERT_EQ(gate.admit(r, t + i), Admit::Show) << i;
    EXPECT_EQ(gate.answer(r, Choice::allow_once, t + i), std::nullopt);
  }
  EXPECT_EQ(gate.admit(in("claude999", "/a"), t + 30), Admit::RateLimited) << "the device's 20 an hour";
  EXPECT_EQ(gate.sessions.count("claude999"), 0u) << "a refused name is not kept";
  // The last of the 20 prompts was shown at t + 19 and is 3601 seconds old here, so the whole
  // device window is empty.
  EXPECT_EQ(gate.admit(in("claude999", "/a"), t + 3620), Admit::Show);
  EXPECT_EQ(gate.sessions.size(), 1u) << "sessions with nothing to limit are forgotten";

  // A session in cooldown, or with a refusal in the window, is kept.
  PromptGate held;
  // Three refusals put claude1 into a cooldown until t + 3600, while claude2 has a single refusal.
  // Both are kept at t + 3599 and dropped one second later.
  for (const char* p : {"/1", "/2", "/3"}) (void)held.answer(in("claude1", p), Choice::dont_allow, t);
  (void)held.answer(in("claude2", "/1"), Choice::dont_allow, t);
  (void)held.admit(in("claude3", "/1"), t + 3599);
  EXPECT_EQ(held.sessions.size(), 3u);
  (void)held.admit(in("claude3", "/2"), t + 3600);
  // The one refusal of claude2 does not keep it alive through its count in a row, so that count is
  // lost with the session.
  EXPECT_EQ(held.sessions.size(), 1u) << "the refusals and the cooldown have passed";
}

TEST(PromptGate, TimesAtTheI64ExtremesNeitherWrapNorMisprune) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto req = [](std::string path) { return request("device.files.read", Resource::File{std::move(path)}); };
  PromptGate gate;
  for (const char* p : {"/1", "/2"}) EXPECT_EQ(gate.answer(req(p), Choice::dont_allow, kMax - 5), AgentOutcome::declined);
  EXPECT_EQ(gate.answer(req("/3"), Choice::dont_allow, kMax - 5), AgentOutcome::cooldown);
  // kMax - 5 + 3600 does not fit in 64 bits, so the end of the cooldown stops at the largest
  // value. A wrapped sum would be far in the past and end the cooldown at once.
  EXPECT_EQ(gate.sessions["s"].cooldown_until, kMax);
  EXPECT_EQ(gate.admit(req("/4"), kMax - 1), Admit::Cooldown);

  PromptGate g2;
  g2.sessions["s"].cooldown_until = kMin;  // a time before 0 is otherwise inside the never-set cooldown
  EXPECT_EQ(g2.admit(req("/1"), kMin), Admit::Show);
  // The distance from kMin to kMax is itself too large for the type, so a plain subtraction to get
  // the age would overflow.
  EXPECT_EQ(g2.admit(req("/2"), kMax), Admit::Show);  // kMin is far outside the window
  EXPECT_EQ(g2.sessions["s"].shown, (std::vector<std::int64_t>{kMax}));
  EXPECT_EQ(g2.admit(req("/3"), kMin), Admit::Show);  // a time in the future is kept
  EXPECT_EQ(g2.sessions["s"].shown.size(), 2u);
}

TEST(PromptGate, ViewRows) {
  struct Row {
    Request req;
    std::string expect;  // "action | resource | route | label | why | choices" or a refusal
  };
  // Flattens a view into one line for comparison, or gives the refusal text. Each choice ends with
  // a comma and confirm_every_time adds a word after the last, so a row that stops at a comma also
  // demands that the flag is off.
  auto show = [](const Request& r) -> std::string {
    const auto v = view(r);
    if (!v) return outcome(v);
    std::string choices;
    for (auto c : v->choices) choices += std::string(as_str(c)) + ",";
    return v->action + " | " + v->resource + " | " + v->route + " | " + v->session_label + " | " + v->why + " | " +
           choices + (v->confirm_every_time ? " confirm" : "");
  };
  Request from_phone = request("device.link.open", Resource::Url{"https://a.example/"});
  from_phone.requesting_name = "Phone";
  // A requesting name equal to the acting name is treated as no other device, so the route stays
  // the short "On Mac".
  Request same_name = request("device.clipboard.read", Resource::Clipboard{});
  same_name.requesting_name = "Mac";
  Request long_text = request("device.clipboard.write", Resource::Text{"hi"});
  // Both texts are cut by characters, not bytes. The label has 59 + 2 = 61 and keeps 60, so one
  // "é" stays whole; the why line has 1 + 198 + 3 = 202 and keeps 200, with its leading space.
  long_text.session_label = std::string(59, 'a') + "éé";
  long_text.why = " " + std::string(198, 'w') + "ßßß";
  Request autonomous = request("device.files.read", Resource::File{"/a"});
  autonomous.session_class = SessionClass::autonomous;
  Request client = autonomous;
  client.session_class = SessionClass::client_facing;
  Request blank_why = request("device.files.read", Resource::File{"/a"});
  // Blank is judged by Unicode, so a no-break space and an ideographic space count as white space
  // just like the blank and the tab.
  blank_why.why = " \t\u00a0\u3000";
  // "always" is expected for the file name search alone among these rows. An empty query shows the
  // folder, any other query is quoted before it. For functions that are not offered, the expected
  // text comes from function::offered, so view must pass that refusal on unchanged.
  const std::vector<Row> rows = {
      {request("device.files.search", Resource::Folder{"/home/ana/Documents", ""}),
       "Look for files by name | Folder /home/ana/Documents | On Mac | Planner | tidy up | "
       "allow_once,for_this_task,always,dont_allow,"},
      {request("device.files.search", Resource::Folder{"/h", "tax 2024"}),
       "Look for files by name | \u201ctax 2024\u201d in /h | On Mac | Planner | tidy up | "
       "allow_once,for_this_task,always,dont_allow,"},
      {request("device.files.read", Resource::File{"/h/a.txt"}),
       "Read this file | /h/a.txt | On Mac | Planner | tidy up | allow_once,for_this_task,dont_allow,"},
      {from_phone,
       "Open this link | https://a.example/ | Asked from Phone \u2192 on Mac | Planner | tidy up | "
       "allow_once,for_this_task,dont_allow,"},
      {same_name,
       "See what you have copied | What you have copied right now | On Mac | Planner | tidy up | "
       "allow_once,for_this_task,dont_allow,"},
      {long_text, "Copy this text | hi | On Mac | " + std::string(59, 'a') + "é |  " + std::string(198, 'w') +
                      "ß | allow_once,for_this_task,dont_allow,"},
      {request("device.files.frobnicate", Resource::File{"/a"}), outcome(function::offered("device.files.frobnicate"))},
      {request("device.files.write", Resource::File{"/a"}), outcome(function::offered("device.files.write"))},
      {autonomous, "needs_you: this kind of session never asks on your device"},
      {client, "needs_you: this kind of session never asks on your device"},
      {blank_why, "bad_request: a prompt needs a why line from the task or your own message"},
  };
  for (const auto& row : rows) EXPECT_EQ(show(row.req), row.expect) << row.req.cap;
}

TEST(PromptGate, GateAndRequestRoundTripThroughJson) {
  PromptGate gate;
  const auto r = request("device.files.read", Resource::File{"/a"});
  gate.admit(r, 10);
  // A refusal at a negative time puts a refused key and a signed number into the state that makes
  // the round trip. At second 11 it is only 14 seconds old, so the next call to admit keeps this
  // session.
  gate.answer(request("device.files.read", Resource::File{"/b"}, "b\xc3\xa9"), Choice::dont_allow, -3);
  gate.admit(request("device.files.read", Resource::File{"/b"}, "B"), 11);
  const std::string text = json::to_text(gate);
  // The text "sessions":{ is 12 bytes long, so this says that "B" is the very first key in the
  // object.
  EXPECT_EQ(text.find("\"B\""), text.find("\"sessions\":{") + 12) << text;  // byte order: "B" < "b\xc3\xa9" < "s"
  EXPECT_EQ(json::from_text<PromptGate>(text), gate);
  EXPECT_EQ(json::from_text<Request>(json::to_text(r)), r);

  // A missing `pending` reads as none and the unknown `x` is skipped. A refused key is written as
  // a pair of key and time, not as an object.
  const std::string session =
      R"({"shown":[1],"refused_keys":[["k",2]],"refusals_in_row":1,"cooldown_until":0,"x":true})";
  const auto read = json::from_text<SessionState>(session);
  EXPECT_EQ(read.refused_keys, (std::vector<RefusedKey>{{"k", 2}}));
  EXPECT_EQ(read.pending, std::nullopt);
  // In turn: no sessions, a session without its required fields, a refused key with one element,
  // one with three, and a repeated key. Only the fact of a refusal is checked, not its wording.
  for (const char* bad : {R"({})", R"({"sessions":{"s":{"shown":[]}}})",
                          R"({"sessions":{"s":{"shown":[],"refused_keys":[["k"]],"refusals_in_row":0,"cooldown_until":0}}})",
                          R"({"sessions":{"s":{"shown":[],"refused_keys":[["k",1,2]],"refusals_in_row":0,"cooldown_until":0}}})",
                          R"({"sessions":{},"sessions":{}})"})
    EXPECT_NE(kestrin_test::kit_error_detail([&] { json::from_text<PromptGate>(bad); }), "(no error)") << bad;
}

}  // namespace
}  // namespace vesk::kit::device_caps
