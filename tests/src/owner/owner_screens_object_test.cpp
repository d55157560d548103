// The owner-screens object in fixture mode: loading the canned folder, every action on the held copy and its
// count, the per-session files, and many threads counting on one object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "src/notify/agenda.h"
#include "src/owner/owner_screens_object.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestrin::KestrinError;
using kestrin::OwnerScreens;
using Screens = vesk::kit::ffi::Ref<OwnerScreens>;

// The checked-in folder itself. Rows without replacement files and some of the tests below read it
// in place, so code run against it must not write there; tests that edit files copy it into a
// temporary folder first.
const fs::path kFolder = fs::path(KESTRIN_SOURCE_DIR) / "tests/data/owner_screens";

// Takes a snapshot as a map from path to content, so comparing two snapshots catches a file that
// was added, removed or edited. Directories are skipped, so a new empty directory makes no
// difference.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().string()] = testing_support::slurp(entry.path());
  }
  return out;
}

// Creates missing parent folders first, because opening a stream does not create them. Binary mode
// keeps line endings as given, and an existing file is replaced. The stream is a temporary that
// closes at the end of the statement, so the text is written out before the caller's next step.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The comma goes in only once the output holds some text: {"a","b"} gives "a,b" and an empty list
// gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Keeps the order and the duplicates of gates(), so "[g1,g2,g1]" shows that two gates may share
// one id.
std::string gate_ids(const OwnerScreens& s) {
  std::vector<std::string> ids;
  for (const auto& g : s.gates()) ids.push_back(g.id);
  return "[" + join(ids) + "]";
}

// List and unread number come from one notifications() call, so they describe the same moment. A
// read note gets an "r" after its id: a read n2 prints as "n2r".
std::string note_ids(const OwnerScreens& s) {
  const auto feed = s.notifications();
  std::vector<std::string> ids;
  for (const auto& n : feed.notifications) ids.push_back(n.id + (n.read ? "r" : ""));
  return "[" + join(ids) + "] unread " + std::to_string(feed.unread);
}

// Gives one number for each day of the week view, so an item taken off its day shows up directly:
// [2,1] becomes [1,1] when the first day loses one.
std::string day_sizes(const OwnerScreens& s) {
  std::vector<std::string> sizes;
  // The loop binds to a member of the returned view, which keeps a temporary result alive until
  // the loop ends.
  for (const auto& day : s.agenda("week", std::nullopt).days) sizes.push_back(std::to_string(day.items.size()));
  return "[" + join(sizes) + "]";
}

// Prints changed and unread side by side because they can differ: dismissing n1 and the already
// read n2 changes 2 notes but lowers unread only from 3 to 2.
std::string change(const kestrin::NotesChange& c) {
  return (c.ok ? "ok" : "no") + std::string(" changed ") + std::to_string(c.changed) + " unread " +
         std::to_string(c.unread);
}

// A refusal prints its error, or "-" if it has none, and returns before resolved is touched. An ok
// result must carry resolved, since it is dereferenced without a test. The quotes make empty
// fields visible, as in "at ''".
std::string reschedule(const kestrin::RescheduleResult& r) {
  if (!r.ok) return "refused " + r.error.value_or("-") + (r.preview ? " preview" : "");
  return std::string("ok ") + (r.preview ? "preview " : "") + "local '" + r.resolved->remind_local + "' at '" +
         r.resolved->remind_at + "' rel '" + r.resolved->relative + "' ms " + std::to_string(r.resolved->remind_ms);
}

// Follows the same rule as reschedule: resolved is read only after ok. The " at?" marker appears
// if new_starts_at is set; no expected text below contains it, so a fixture result that filled
// that field would fail its row.
std::string occurrence(const kestrin::OccurrenceResult& r) {
  if (!r.ok) return "refused " + r.error.value_or("-");
  const auto& c = *r.resolved;
  return "ok " + std::string(r.preview ? "preview " : "") + c.item_id + "/" + c.occurrence + " " + c.action +
         " local '" + c.occurrence_local + "' new " + c.new_starts_local.value_or("none") +
         (c.new_starts_at ? " at?" : "");
}

// Here a failure arrives inside the result as ok false plus an error text, unlike
// open_gate_session, which throws. The "-" at the end means that no error was set.
std::string session(const kestrin::ReminderSessionResult& r) {
  return (r.ok ? "ok '" : "no '") + r.session + "'" + (r.already_open ? " open" : "") + " " + r.error.value_or("-");
}

// Turns the thrown failure into text so that a row can expect it like any other result. Only
// KestrinError::Other yields its detail; another kind prints "wrong error", which matches no row.
std::string gate_session(const OwnerScreens& s, const std::string& id) {
  try {
    const auto r = s.open_gate_session(id);
    return (r.ok ? "ok " : "no ") + r.session + (r.already_open ? " open" : "");
  } catch (const KestrinError& e) {
    return std::holds_alternative<KestrinError::Other>(e.value) ? "Other: " + std::get<KestrinError::Other>(e.value).detail
                                                                 : "wrong error " + e.display();
  }
}

// Keeps "no chat" apart from "empty chat": a missing result prints "none", a list without messages
// prints "[]". The row about names with two dots depends on that difference.
std::string chat(const OwnerScreens& s, const std::string& name) {
  const auto messages = s.fixture_chat(name);
  if (!messages) return "none";
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.push_back(m.id + ":" + m.text);
  return "[" + join(ids) + "]";
}

// An empty screen file would print as "", so "none" stands for no result at all.
std::string screen(const OwnerScreens& s, const std::string& name) { return s.fixture_screen(name).value_or("none"); }

// Fills in the other field as well, and no expected text shows it: the results below depend on the
// id alone.
kestrin::GateAnswer answer_to(std::string id) {
  kestrin::GateAnswer a;
  a.id = std::move(id);
  a.other = "ignored";
  return a;
}

// Runs each row on an object of its own and checks two things: the text its action returns and the
// number of effects counted. Refusals, previews and plain reads expect 0, while an action on an
// unknown id still expects 1.
TEST(OwnerScreensFixture, LoadsOnceAndAppliesEachActionToTheHeldCopy) {
  using Action = std::function<std::string(const OwnerScreens&)>;
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // replaced in a copy of the folder; none: the folder itself
    Action action;
    std::string want;
    std::uint64_t count;
  };
  // Summarises all the loaded parts in one line, so a row that breaks gates.json also proves that
  // pools, notes, office and agenda still load.
  const Action loaded = [](const OwnerScreens& s) {
    return gate_ids(s) + " pools " + std::to_string(s.queues().pools.size()) + " notes " + note_ids(s) + " open " +
           std::to_string(s.office().open) + " days " + day_sizes(s) + (s.is_fixture() ? " fixture" : " live");
  };
  // Of the six notes n2, n5 and n6 are read, which leaves n1, n3 and n4 as the 3 unread ones.
  const std::string all_notes = "[n1,n2r,n3,n4,n5r,n6r] unread 3";
  // The part of the summary that must stay the same when only gates.json is replaced. A gates file
  // that cannot be read costs the gates and nothing else.
  const std::string rest = " pools 2 notes " + all_notes + " open 3 days [2,1] fixture";
  // The two hints differ by action: reschedule_reminder answers with this one, change_occurrence
  // with the one below. Both appear when the time is blank, and the reminder row shows that the
  // wide space U+3000 counts as blank too.
  const char* kNeedsTomorrow = R"(a time is required (e.g. "tomorrow 9am", "in 2 hours"))";
  const char* kNeedsFriday = R"(a time is required (e.g. "friday 10am"))";
  const Row rows[] = {
      {"the folder as it is", {}, loaded, "[g1,g2,g1]" + rest, 0},
      {"gates.json an empty object", {{"gates.json", "{}"}}, loaded, "[]" + rest, 0},
      {"gates beside another member", {{"gates.json", R"({"note":[1],"gates":[{"id":"x"}]})"}}, loaded, "[x]" + rest, 0},
      {"gates.json twice gates", {{"gates.json", R"({"gates":[],"gates":[{"id":"x"}]})"}}, loaded, "[]" + rest, 0},
      {"gates.json not JSON", {{"gates.json", "gates: g1"}}, loaded, "[]" + rest, 0},
      {"a bad gate", {{"gates.json", R"({"gates":[{"id":"a"},{"id":7}]})"}}, loaded, "[]" + rest, 0},
      // answer_gate removes every gate of the id, counts once, and reads ok "sent" for an unknown id too.
      {"answer two gates of one id",
       {},
       [](const OwnerScreens& s) {
         const auto r = s.answer_gate(answer_to("g1"));
         // The " note" marker would show a note carried by the answer. The expected text has none,
         // so the fixture's reply must leave it unset.
         return std::string(r.ok ? "ok " : "no ") + r.status + (r.note ? " note" : "") + " " + gate_ids(s);
       },
       "ok sent [g2]", 1},
      {"answer an unknown gate",
       {},
       [](const OwnerScreens& s) { return s.answer_gate(answer_to("zz")).status + " " + gate_ids(s); },
       "sent [g1,g2,g1]", 1},
      {"open a gate's session", {}, [](const OwnerScreens& s) { return gate_session(s, "g1"); }, "ok gate-g1 open", 1},
      {"open a gate without a session", {}, [](const OwnerScreens& s) { return gate_session(s, "g2"); },
       "Other: No session to open in the fixture", 1},
      {"open an unknown gate", {}, [](const OwnerScreens& s) { return gate_session(s, "zz"); },
       "Other: No session to open in the fixture", 1},
      {"mark all read", {}, [](const OwnerScreens& s) { const auto r = s.mark_notes_read({}, true); return change(r) + " " + note_ids(s); },
       "ok changed 3 unread 0 [n1r,n2r,n3r,n4r,n5r,n6r] unread 0", 1},
      {"mark read by id", {}, [](const OwnerScreens& s) { return change(s.mark_notes_read({"n1", "n2", "zz"}, false)); },
       "ok changed 1 unread 2", 1},
      {"mark an id already read", {}, [](const OwnerScreens& s) { return change(s.mark_notes_read({"n2"}, false)); },
       "ok changed 0 unread 3", 1},
      {"dismiss all", {}, [](const OwnerScreens& s) { const auto r = s.dismiss_notes({"n1"}, true); return change(r) + " " + note_ids(s); },
       "ok changed 6 unread 0 [] unread 0", 1},
      {"dismiss by id", {}, [](const OwnerScreens& s) { return change(s.dismiss_notes({"n1", "n2"}, false)); },
       "ok changed 2 unread 2", 1},
      {"reschedule with blanks only", {},
       [](const OwnerScreens& s) { const auto r = s.reschedule_reminder("c2", " \t\u3000", true); return reschedule(r) + " " + note_ids(s); },
       "refused " + std::string(kNeedsTomorrow) + " " + all_notes, 0},
      {"reschedule a preview", {},
       [](const OwnerScreens& s) { const auto r = s.reschedule_reminder("c2", "  tomorrow 9am ", true); return reschedule(r) + " " + note_ids(s); },
       "ok preview local 'tomorrow 9am' at '' rel '' ms 0 " + all_notes, 0},
      {"reschedule for real", {},
       [](const OwnerScreens& s) { const auto r = s.reschedule_reminder("c2", "friday", false); return reschedule(r) + " " + note_ids(s); },
       "ok local 'friday' at '' rel '' ms 0 [n1,n2r,n3,n5r] unread 2", 1},
      {"reminder session, live first", {}, [](const OwnerScreens& s) { return session(s.open_reminder_session("c1")); },
       "ok 'live-c1' open -", 1},
      {"reminder session from the launch of the first note", {},
       [](const OwnerScreens& s) { return session(s.open_reminder_session("c2")); }, "ok 'launch-c2' open -", 1},
      {"reminder without a session", {}, [](const OwnerScreens& s) { return session(s.open_reminder_session("c3")); },
       "no '' No session to open in the fixture", 1},
      {"reminder unknown", {}, [](const OwnerScreens& s) { return session(s.open_reminder_session("zz")); },
       "no '' No session to open in the fixture", 1},
      {"cancel an occurrence", {},
       [](const OwnerScreens& s) { const auto r = s.change_occurrence("i1", "o1", "cancel", std::nullopt, false); return occurrence(r) + " " + day_sizes(s); },
       "ok i1/o1 cancelled local '' new none [1,1]", 1},
      {"move without a time", {},
       [](const OwnerScreens& s) { const auto r = s.change_occurrence("i1", "o1", "move", " \t", false); return occurrence(r) + " " + day_sizes(s); },
       "refused " + std::string(kNeedsFriday) + " [2,1]", 0},
      {"move", {},
       [](const OwnerScreens& s) { const auto r = s.change_occurrence("i2", "o1", "move", " fri 10am ", false); return occurrence(r) + " " + day_sizes(s); },
       "ok i2/o1 moved local '' new fri 10am [2,0]", 1},
      {"another action word", {},
       [](const OwnerScreens& s) { const auto r = s.change_occurrence("i1", "o2", "shift", std::nullopt, false); return occurrence(r) + " " + day_sizes(s); },
       "ok i1/o2 moved local '' new none [1,1]", 1},
      {"an occurrence preview", {},
       [](const OwnerScreens& s) { const auto r = s.change_occurrence("i1", "o1", "cancel", std::nullopt, true); return occurrence(r) + " " + day_sizes(s); },
       "ok preview i1/o1 cancelled local '' new none [2,1]", 0},
      {"office ask done", {},
       [](const OwnerScreens& s) {
         // The id given is shorter than the one closed: "ask-aaaa" closes "ask-aaaaaaaa-1". The
         // office is read again afterwards, and its open number has dropped from 3 to 2.
         const auto r = s.office_done("ask-aaaa");
         return (r.ok ? "ok " : "no ") + join(r.closed) + " open " + std::to_string(s.office().open) + " groups " +
                std::to_string(s.office().groups.size());
       },
       "ok ask-aaaaaaaa-1 open 2 groups 2", 1},
      {"round minutes", {},
       [](const OwnerScreens& s) {
         // No pool has this name, yet the call counts as an effect; together with the call for
         // "ops" that makes the expected 2.
         s.set_round_minutes("nobody", 5);
         std::vector<std::string> pools;
         // The value is stored as given, without a lower bound, so -5 comes back as -5, and "mail"
         // keeps its 15 minutes.
         for (const auto& p : s.set_round_minutes("ops", -5).pools) pools.push_back(p.pool + ":" + std::to_string(p.round_minutes));
         return join(pools);
       },
       "ops:-5,mail:15", 2},
      {"chat and screen", {},
       [](const OwnerScreens& s) { return chat(s, "s1") + " " + screen(s, "s1") + "|" + chat(s, "gone") + " " + screen(s, "gone"); },
       "[m1:hello] user@box:~$ ls\r\n|none none", 0},
      {"names with a slash or two dots", {{"chat/a..b.json", "[]"}, {"terminal/x..y.txt", "x"}},
       [](const OwnerScreens& s) {
         std::string out;
         // The files a..b.json and x..y.txt exist in this row's copy, so "none" means that the
         // name was refused, not that the file was absent. Without the refusal a..b would print
         // "[]", x..y would print "x", and "../chat/s1" would lead back to the real chat file.
         for (const char* name : {"a/b", "a..b", "x..y", "../chat/s1", ""}) out += chat(s, name) + "/" + screen(s, name) + " ";
         return out;
       },
       "none/none none/none none/none none/none none/none ", 0},
  };
  // Taken before the first row runs, so the comparison after the loop covers the whole table.
  const auto before = folder_bytes(kFolder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the branch so that it is still in scope while the action runs: chats and
    // screens are read from disk at the time of the call, not when the object is made.
    testing_support::TempFolder copy;
    fs::path dir = kFolder;
    if (!row.files.empty()) {
      fs::copy(kFolder, copy.path(), fs::copy_options::recursive);
      // Runs after the copy, so a named file replaces the copied one, or is added if the folder
      // has no such file.
      for (const auto& [name, text] : row.files) write_file(copy / name, text);
      dir = copy.path();
    }
    // A new object for each row starts with a count of 0 and untouched data, so the order of the
    // rows does not matter.
    const Screens screens = OwnerScreens::fixture(dir.string());
    EXPECT_EQ(row.action(*screens), row.want);
    EXPECT_EQ(screens->effect_count(), row.count);
  }
  // Many rows act on the real folder, so this shows that answering, dismissing, moving and the
  // rest change only the copy in memory.
  EXPECT_EQ(folder_bytes(kFolder), before);
}

// A folder that does not exist is no error: the object is still made, still says it is a fixture,
// and holds values equal to default-constructed ones.
TEST(OwnerScreensFixture, AMissingFolderGivesEveryDefault) {
  const Screens s = OwnerScreens::fixture((kFolder / "no-such-folder").string());
  EXPECT_TRUE(s->is_fixture());
  EXPECT_EQ(s->gates().size(), 0u);
  EXPECT_EQ(s->queues(), kestrin::QueuesOverview{});
  EXPECT_EQ(s->office(), kestrin::OfficeView{});
  EXPECT_EQ(s->notifications(), kestrin::NotesResponse{});
  EXPECT_EQ(s->effect_count(), 0u);
  EXPECT_EQ(chat(*s, "s1"), "none");
}

TEST(OwnerScreensFixture, AgendaIsTheHeldCardRelabelled) {
  const Screens s = OwnerScreens::fixture(kFolder.string());
  // Loads the same folder a second time, apart from the object, to get the card that the object
  // should be holding.
  const auto held = kestrin::owner_fixture::load(kFolder.string()).agenda;
  // Five view words, each with and without a date, give ten comparisons. They check that the
  // object passes view and date on to fixture_view unchanged, whatever the word is.
  for (const char* view : {"today", "week", "month", "upcoming", "decade"}) {
    for (const std::optional<std::string>& date : {std::optional<std::string>{}, std::optional<std::string>{"2026-03-03"}}) {
      EXPECT_EQ(s->agenda(view, date), kestrin::agenda::fixture_view(held, view, date)) << view;
    }
  }
  // Reading the agenda is not an action, so ten reads leave the count at 0.
  EXPECT_EQ(s->effect_count(), 0u);
}

// Separates two kinds of data: chats and screens are read from disk on each call, while the gates
// are held from the moment the object is made.
TEST(OwnerScreensFixture, ChatAndScreenShowEditsAtOnceTheOtherFilesOnlyInANewObject) {
  testing_support::TempFolder copy;
  fs::copy(kFolder, copy.path(), fs::copy_options::recursive);
  // Must be made before the edits below, or it would load the new gates and the test would show
  // nothing.
  const Screens first = OwnerScreens::fixture(copy.path().string());
  write_file(copy / "chat/s1.json", R"([{"id":"m2","direction":"out","text":"edited","created_at":2}])");
  write_file(copy / "terminal/s1.txt", "edited");
  write_file(copy / "gates.json", R"({"gates":[{"id":"new"}]})");
  EXPECT_EQ(chat(*first, "s1"), "[m2:edited]");
  EXPECT_EQ(screen(*first, "s1"), "edited");
  // gates.json now names only "new", but this object still answers from what it loaded earlier.
  EXPECT_EQ(gate_ids(*first), "[g1,g2,g1]");
  EXPECT_EQ(gate_ids(*OwnerScreens::fixture(copy.path().string())), "[new]");
  // Leaves broken JSON behind. The chat then reads as "none": no exception comes out, and the last
  // good text is not kept.
  write_file(copy / "chat/s1.json", "[{");
  EXPECT_EQ(chat(*first, "s1"), "none");
}

// Eight threads with 500 calls each must give exactly 4000. A count raised without synchronisation
// could lose updates and end lower.
TEST(OwnerScreensFixture, ManyThreadsCountEveryAction) {
  const Screens s = OwnerScreens::fixture(kFolder.string());
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The object is captured by reference, which holds because the threads are joined before it
    // goes out of scope. The thread number is captured by value because the loop goes on changing
    // it.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) {
        // Adding the thread number shifts the starting point, so neighbouring threads run
        // different actions at the same step. As 500 is a multiple of 4, each thread runs each
        // action 125 times.
        switch ((t + i) % 4) {
          // Most of these ids match no gate, and n1 below is already read after the first call.
          // Both still count, so the total does not depend on which thread comes first.
          case 0: s->answer_gate(answer_to("g" + std::to_string(i))); break;
          case 1: s->mark_notes_read({"n1"}, false); break;
          case 2: s->set_round_minutes("ops", i); break;
          default: s->open_reminder_session("c1"); break;
        }
      }
    });
  }
  // The count is final only once all threads have ended. Destroying a thread that has not been
  // joined would also terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(s->effect_count(), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
