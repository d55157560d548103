/*
 * Runs the consent check over tables of small changes. A table case starts from an allowed file
 * consent and a call built to match it, lets a function alter the consent, the call, the usage or
 * the revoked flag, and compares the result, rendered as one line of text, with the expected pass
 * or refusal. Cases that break two things at once pin the order of the checks, since the earlier
 * refusal has to win. Separate tests cover how session names and scopes limit a session, and how
 * charging updates the usage that the next check reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kit/device-caps/consent.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

// Adding a skew allowance to a time this close to the limit would overflow, so cases built on it
// show that the time checks hold at the top of the signed range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kPerson(kPersonKey);

TEST(DeviceCapsSessionClass, FromSessionName) {
  using enum SessionClass;
  // Outer white space is dropped, then the whole name must fit: claude plus digits is
  // owner_interactive, while a missing digit, a trailing letter, an inner space or a capital falls
  // back to autonomous. The client-facing prefixes include their hyphen, so "support-" matches
  // with nothing after it but "chat-pw" does not. The third literal is split because a hex escape
  // takes in all hex digits that follow, and would swallow the c of claude.
  const std::pair<std::string, SessionClass> rows[] = {
      {"claude7", owner_interactive},
      {"  claude7 ", owner_interactive},
      {"\xE3\x80\x80" "claude12\xC2\xA0", owner_interactive},
      {"claude", autonomous},
      {"claude7x", autonomous},
      {"Claude7", autonomous},
      {"claude\xD9\xA3", autonomous},
      {"claude 7", autonomous},
      {"support-", client_facing},
      {"chat-pw-ana", client_facing},
      {"pall-1", client_facing},
      {" pall-1", client_facing},
      {"Support-x", autonomous},
      {"chat-pw", autonomous},
      {"", autonomous},
      {"opencode3", autonomous},
  };
  for (const auto& [name, want] : rows)
    EXPECT_EQ(as_str(session_class::from_session_name(name)), as_str(want)) << "\"" << name << "\"";
  // Parsing a class name has no fallback: one wrong capital gives no value, where an unmatched
  // session name would give autonomous.
  EXPECT_EQ(parse_session_class("owner_chat"), owner_chat);
  EXPECT_EQ(parse_session_class("Owner_chat"), std::nullopt);
}

TEST(DeviceCapsSessionClass, MayUse) {
  using enum SessionClass;
  // The lookup result is dereferenced without a check, so a row must name a function that the
  // table knows.
  auto f = [](std::string_view name) -> const Function& { return *function::function(name); };
  struct Row {
    SessionClass cls;
    std::string_view cap;
    Scope scope;
    bool want;
  };
  // For autonomous sessions the scope decides: a file read is refused for a task but allowed with
  // always, a search is fine for a task, and a clipboard read is refused even with always.
  // Client-facing sessions are refused even the one-time clipboard write that an autonomous
  // session may do.
  const Row rows[] = {
      {autonomous, "device.clipboard.write", Scope::once, true},
      {autonomous, "device.clipboard.write", Scope::always, true},
      {autonomous, "device.files.search", Scope::task, true},
      {autonomous, "device.files.read", Scope::task, false},
      {autonomous, "device.files.read", Scope::always, true},
      {autonomous, "device.recordings.fetch", Scope::always, true},
      {autonomous, "device.recordings.fetch", Scope::once, false},
      {autonomous, "device.clipboard.read", Scope::always, false},
      {client_facing, "device.clipboard.write", Scope::once, false},
      {client_facing, "device.files.search", Scope::always, false},
      {owner_interactive, "device.clipboard.read", Scope::once, true},
      {owner_chat, "device.files.read", Scope::task, true},
      {principal, "device.recordings.fetch", Scope::once, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(session_class::may_use(row.cls, f(row.cap), row.scope), row.want)
        << as_str(row.cls) << " " << row.cap << " " << as_str(row.scope);
}

// Copies session, task, function and resource from the consent, so an unchanged pair passes and a
// refusal can be put down to the change a case makes.
CallCheck call_for(const Consent& c) {
  CallCheck call;
  call.principal_hex = kPerson;
  call.session = c.session;
  call.task = c.task;
  call.cap = c.cap;
  // Must stay inside the consent's dates: the cases below show 939 refused as too early and 2000
  // refused as expired.
  call.now = 1500;
  call.res = c.res;
  call.deny = DenyPolicy("/Users/ana");
  call.session_class = SessionClass::owner_interactive;
  return call;
}

struct Case {
  std::string name;
  // All four inputs come by reference, so one case can break several of them and show which check
  // answers first.
  std::function<void(Consent&, CallCheck&, Usage&, bool&)> change;
  std::string want;  // "pass", "pass <path>" or "code: message"
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built afresh for each case, so no change leaks into the next one.
    Consent consent = file_consent();
    // The call is copied before the change runs. A case that edits the consent must therefore edit
    // the call too, as in c.cap = k.cap, unless the mismatch is what it tests.
    CallCheck call = call_for(consent);
    Usage usage{0, 0};
    bool revoked = false;
    c.change(consent, call, usage, revoked);
    const auto got = check_call(consent, call, usage, revoked);
    // A file call that passes carries the path to use, and this text exposes it: "pass
    // /data/a.txt". A search, link, clipboard or text call passes without one and gives plain
    // "pass".
    const std::string text = !got ? outcome(got) : got->path ? "pass " + *got->path : "pass";
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// Widens the consent from one file to all of /data; the empty query means no search is tied to it.
// The call keeps its own file until the case replaces it.
auto always_folder(Consent& c) {
  c.res = Resource::Folder{"/data", ""};
  c.scope = Scope::always;
}
auto search_consent(Scope scope) {
  return [scope](Consent& c) {
    c.cap = "device.files.search";
    c.tier = Tier::R0;
    c.res = Resource::Folder{"/data", "report"};
    c.scope = scope;
    // A once consent stands for a single call, so its limit has to agree with its scope.
    if (scope == Scope::once) c.max_calls = 1;
  };
}

TEST(DeviceCapsCallCheck, EachStepRefusesInItsTurn) {
  // Several cases carry a second fault that must stay hidden. A wrong function with now at 0 still
  // answers wrong_function, so the function is compared before the dates; 939 with a foreign
  // session answers not_yet_valid, so dates come before the session; a foreign session with 3
  // calls used answers other_task, so the session comes before the usage. Moving a check in
  // check_call shows up here as a different refusal code.
  check_cases({
      {"allowed", [](auto&...) {}, "pass /data/a.txt"},
      {"unoffered and revoked", [](Consent& c, CallCheck& k, Usage&, bool& r) {
         // Set on both sides so that a function mismatch cannot explain the refusal. The revoked
         // flag is also on, which shows that the test for an offered function runs first.
         c.cap = k.cap = "device.files.write";
         r = true;
       }, "not_in_this_release: device.files.write is reserved, not offered yet"},
      {"revoked", [](Consent&, CallCheck& k, Usage&, bool& r) { r = true; k.view_as = true; },
       "revoked: this consent was withdrawn"},
      {"view as", [](Consent&, CallCheck& k, Usage&, bool&) { k.view_as = true; k.principal_hex = "x"; },
       "view_as: viewing as someone never acts on a device"},
      {"person in capitals", [](Consent&, CallCheck& k, Usage&, bool&) {
         // Hex keys are compared without regard to case. The cast to unsigned char is needed
         // because toupper is undefined for negative char values.
         for (char& ch : k.principal_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }, "pass /data/a.txt"},
      {"another person", [](Consent&, CallCheck& k, Usage&, bool&) { k.principal_hex = std::string(kDeviceKey); },
       "not_your_device: a session acts only on its own person's devices"},
      {"another function", [](Consent&, CallCheck& k, Usage&, bool&) { k.cap = "device.recordings.fetch"; k.now = 0; },
       "wrong_function: the consent is for a different function"},
      {"at expiry", [](Consent&, CallCheck& k, Usage&, bool&) { k.now = 2000; }, "expired: the consent has expired"},
      {"at the end of time", [](Consent&, CallCheck& k, Usage&, bool&) { k.now = kMax; },
       "expired: the consent has expired"},
      {"60 s early", [](Consent&, CallCheck& k, Usage&, bool&) { k.now = 940; }, "pass /data/a.txt"},
      {"61 s early", [](Consent&, CallCheck& k, Usage&, bool&) { k.now = 939; k.session = "x"; },
       "not_yet_valid: the consent is dated in the future"},
      {"skew near the top of the range", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // The call is 40 s early, within the 60 s allowance, yet now + 60 would exceed the
         // largest value by 10. The comparison has to reach its answer without that sum
         // overflowing.
         c.created_at = kMax - 10;
         c.expires_at = kMax;
         k.now = kMax - 50;
       }, "pass /data/a.txt"},
      {"autonomous read for a task", [](Consent&, CallCheck& k, Usage&, bool&) {
         // Refused because of the scope, not the file: the same class passes in the next test once
         // the consent is always.
         k.session_class = SessionClass::autonomous;
       }, "needs_you: this kind of session cannot use that; open it on your device"},
      {"client facing", [](Consent&, CallCheck& k, Usage&, bool&) { k.session_class = SessionClass::client_facing; },
       "needs_you: this kind of session cannot use that; open it on your device"},
      {"another session", [](Consent&, CallCheck& k, Usage& u, bool&) { k.session = "claude8"; u.calls = 3; },
       "other_task: the consent belongs to another session or task"},
      {"another task", [](Consent&, CallCheck& k, Usage&, bool&) { k.task = "t-2"; },
       "other_task: the consent belongs to another session or task"},
      {"no calls left", [](Consent&, CallCheck&, Usage& u, bool&) { u = {3, 0}; },
       "used_up: the consent has no calls left"},
      {"no bytes left", [](Consent&, CallCheck&, Usage& u, bool&) { u = {2, 1000}; },
       "used_up: the consent has no bytes left"},
      {"another file", [](Consent&, CallCheck& k, Usage&, bool&) { k.res = Resource::File{"/data/b.txt"}; },
       "outside_consent: that file is not the one allowed"},
  });
}

TEST(DeviceCapsCallCheck, AlwaysConsentsServeEverySessionOfThePerson) {
  check_cases({
      {"other session and task", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // Session and task both differ from the consent's, which would be other_task for the file
         // consent above; with always they are not compared.
         always_folder(c);
         k.session = "nightly";
         k.task = "t-9";
         k.session_class = SessionClass::autonomous;
         k.res = Resource::File{"/data/x/y.txt"};
       }, "pass /data/x/y.txt"},
      {"resolved into the folder", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // The path handed back is the resolved one, not the one asked for, so the caller opens
         // the file that was checked.
         always_folder(c);
         k.res = Resource::File{"/data/x/./y.txt"};
         k.real_path = "/data/z/y.txt";
       }, "pass /data/z/y.txt"},
      {"resolved to a system file", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // The target is both a system file and outside /data. The system refusal wins, so it is
         // decided before the folder comparison.
         always_folder(c);
         k.res = Resource::File{"/data/x/y.txt"};
         k.real_path = "/etc/passwd";
       }, "denied_system: /etc is a system folder"},
      {"resolved outside", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // /tmp is not denied in itself, so this reaches the folder comparison. The message names
         // the path asked for, not the place it leads to.
         always_folder(c);
         k.res = Resource::File{"/data/x/y.txt"};
         k.real_path = "/tmp/y.txt";
       }, "symlink_escape: /data/x/y.txt leads outside /data"},
      {"asked outside", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // With no resolved path set, a file outside the folder is outside_folder; symlink_escape
         // is for a path that looks right but resolves elsewhere.
         always_folder(c);
         k.res = Resource::File{"/other/y.txt"};
       }, "outside_folder: /other/y.txt is not under /data"},
      {"asked relative", [](Consent& c, CallCheck& k, Usage&, bool&) {
         always_folder(c);
         k.res = Resource::File{"data/y.txt"};
       }, "bad_path: path must be absolute"},
      {"folder asked for a read", [](Consent& c, CallCheck& k, Usage&, bool&) {
         always_folder(c);
         k.res = Resource::Folder{"/data/x", ""};
       }, "outside_consent: that is not what was allowed"},
  });
}

TEST(DeviceCapsCallCheck, Searches) {
  auto searching = [](std::string root, std::string query) {
    // Root and query are captured by value because the returned function runs later, when the
    // arguments are gone.
    return [root, query](CallCheck& k) {
      k.cap = "device.files.search";
      k.res = Resource::Folder{root, query};
    };
  };
  // Taken from the live word list, so the test follows changes to it; the list must not be empty.
  const std::string word(deny::legal_case_words()[0]);
  std::vector<Case> cases;
  for (Scope scope : {Scope::once, Scope::task, Scope::always}) {
    const std::string s(as_str(scope));
    const bool once = scope == Scope::once;
    auto add = [&](std::string name, std::string root, std::string query, std::string want) {
      // The stored function outlives this loop pass, so it copies scope and holds its own search
      // setter, even though add itself captures by reference.
      cases.push_back({s + " " + name, [scope, f = searching(root, query)](Consent& c, CallCheck& k, Usage&, bool&) {
                         search_consent(scope)(c);
                         f(k);
                       }, want});
    };
    add("same search", "/data", "report", "pass");
    // A once consent is tied to its query, so "notes" is refused where "report" was allowed. The
    // task and always scopes limit the folder and leave the query free.
    add("another query", "/data", "notes", once ? "outside_consent: that search is not what was allowed" : "pass");
    add("a subfolder", "/data/2024/", "report", "pass");
    // Folders must be compared by whole components: /datax begins with the text /data but is not
    // inside it.
    add("a sibling", "/datax", "report", "outside_consent: that search is not what was allowed");
    add("the root", "/", "report", "outside_consent: that search is not what was allowed");
    // The path is normalised before it is judged: /data/../etc becomes /etc. For a once consent
    // this shows too that denial comes before the comparison with the allowed search.
    add("a system folder", "/data/../etc", "report", "denied_system: /etc is a system folder");
    add("a legal query", "/data", "report " + word,
        "denied_legal: matches legal term \"" + word +
            "\". This belongs to the legal evidence process; use the evidence protocol, not a device read.");
    add("a relative root", "data", "report", "bad_path: path must be absolute");
  }
  check_cases(cases);
}

TEST(DeviceCapsCallCheck, OneFileAndOtherResources) {
  const std::string word(deny::legal_case_words()[0]);
  // A one-file consent is stricter than a folder consent. If the file now resolves to
  // /data/real/a.txt it is refused although that is still under /data, because the consent was
  // given for /data/a.txt itself.
  check_cases({
      {"canonical spelling", [](Consent&, CallCheck& k, Usage&, bool&) { k.res = Resource::File{"/data/./a.txt"}; },
       "pass /data/a.txt"},
      {"now a link inside", [](Consent&, CallCheck& k, Usage&, bool&) { k.real_path = "/data/real/a.txt"; },
       "symlink_escape: the file has changed into a link since it was allowed"},
      {"now a link outside", [](Consent&, CallCheck& k, Usage&, bool&) { k.real_path = "/tmp/a.txt"; },
       "symlink_escape: /data/a.txt leads outside /data"},
      {"a file at the top", [](Consent& c, CallCheck& k, Usage&, bool&) {
         // The containing folder is the root here, so the test for leaving the folder must also
         // work when the parent is "/".
         c.res = k.res = Resource::File{"/a.txt"};
       }, "pass /a.txt"},
      {"a folder call", [](Consent&, CallCheck& k, Usage&, bool&) { k.res = Resource::Folder{"/data", ""}; },
       "outside_consent: that is not what was allowed"},
      {"clipboard", [](Consent& c, CallCheck& k, Usage&, bool&) {
         c.cap = k.cap = "device.clipboard.read";
         c.res = k.res = Resource::Clipboard{};
       }, "pass"},
      {"same link", [](Consent& c, CallCheck& k, Usage&, bool&) {
         c.cap = k.cap = "device.link.open";
         c.tier = Tier::R0;
         c.res = k.res = Resource::Url{"https://example.com/x"};
       }, "pass"},
      {"another link", [](Consent& c, CallCheck& k, Usage&, bool&) {
         c.cap = k.cap = "device.link.open";
         c.res = Resource::Url{"https://example.com/x"};
         k.res = Resource::Url{"https://example.com/y"};
       }, "outside_consent: that is not what was allowed"},
      {"a link with a case word", [word](Consent& c, CallCheck& k, Usage&, bool&) {
         // Consent and call agree exactly, yet the legal term still refuses the link: a matching
         // consent does not override the deny rules.
         c.cap = k.cap = "device.link.open";
         c.res = k.res = Resource::Url{"https://example.com/" + word};
       }, "denied_legal: matches legal term \"" + word +
              "\". This belongs to the legal evidence process; use the evidence protocol, not a device read."},
      {"same text", [word](Consent& c, CallCheck& k, Usage&, bool&) {
         // The same word passes here, since text being written to the clipboard is not matched
         // against the legal terms.
         c.cap = k.cap = "device.clipboard.write";
         c.res = k.res = Resource::Text{"copy " + word};
       }, "pass"},
      {"another text", [](Consent& c, CallCheck& k, Usage&, bool&) {
         c.cap = k.cap = "device.clipboard.write";
         c.res = Resource::Text{"a"};
         k.res = Resource::Text{"b"};
       }, "outside_consent: that is not what was allowed"},
  });
}

TEST(DeviceCapsCallCheck, Charging) {
  Consent c = file_consent();
  // With 100 bytes already used, 50 remain: 51 is refused and leaves the usage untouched, 50 is
  // accepted and brings the total to exactly 150.
  c.max_bytes = 150;
  Usage usage{1, 100};
  EXPECT_EQ(outcome(charge(c, usage, 51)), "too_large: the result is larger than allowed");
  EXPECT_EQ(usage, (Usage{1, 100}));
  EXPECT_EQ(outcome(charge(c, usage, 50)), "pass");
  EXPECT_EQ(usage, (Usage{2, 150}));
  CallCheck call = call_for(c);
  EXPECT_EQ(outcome(check_call(c, call, usage, false)), "used_up: the consent has no bytes left");
  // An empty result still fits when no bytes are left, and still counts as a call.
  EXPECT_EQ(outcome(charge(c, usage, 0)), "pass");
  EXPECT_EQ(usage, (Usage{3, 150}));

  // 1 plus the largest value wraps to 0, which would look well under 150, so the limit must be
  // tested without trusting a wrapped sum.
  Usage near{0, 1};
  EXPECT_EQ(outcome(charge(c, near, std::numeric_limits<std::uint64_t>::max())),
            "too_large: the result is larger than allowed");
  EXPECT_EQ(near, (Usage{0, 1}));
  c.max_bytes = std::numeric_limits<std::uint64_t>::max();
  // The byte total stops at the maximum instead of wrapping to 18446744073709551614. Calls go from
  // 5 to 6, past the 3 at which check_call refuses, so charge counts calls but leaves their limit
  // to check_call.
  Usage full{5, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(outcome(charge(c, full, std::numeric_limits<std::uint64_t>::max())), "pass");
  EXPECT_EQ(full, (Usage{6, std::numeric_limits<std::uint64_t>::max()}));
}

}  // namespace
}  // namespace vesk::kit::device_caps
