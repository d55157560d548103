/*
 * Checks a queue of outgoing entries kept in one JSON file, from its exact bytes up to delivery,
 * listeners and the exported object. A change reads the file, alters the list, writes it back and
 * then publishes the new list with a rising version to the subscribers. A delivery pass hands
 * entries to a send function oldest first, and the outcome decides whether an entry is removed,
 * marked dead or left waiting, which ends the pass. The fixtures give each test its own file, and
 * many tests write or read that file directly so that the outbox cannot vouch for itself. Other
 * tests cover many threads, two objects on one file, processes killed in mid-write, and
 * unsubscribing while a listener is busy.
 */
#include "kit/files/outbox.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/json/json.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
using testing_support::put;
using testing_support::slurp;
namespace fs = std::filesystem;


// Names only, sorted so that the result does not depend on directory order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Spells out one entry exactly as the outbox writes it: lastError is left out when empty, while
// dead is always present. The payload goes in as raw JSON, so it must already be in the sorted,
// compact form.
std::string entry_json(const std::string& id, int64_t at, const std::string& payload, bool dead = false,
                       const std::string& last_error = "") {
  return "{\"id\":\"" + id + "\",\"createdAt\":" + std::to_string(at) + ",\"payload\":" + payload +
         (last_error.empty() ? "" : ",\"lastError\":\"" + last_error + "\"") + ",\"dead\":" + (dead ? "true" : "false") +
         "}";
}

// Everything published to one listener.
struct Published {
  // Grows in step with lists, so the same index in both belongs to one call.
  std::vector<uint64_t> versions;
  std::vector<OutboxEntries> lists;
  // The function holds a pointer to this object, which must therefore stay in place for as long as
  // the outbox may publish.
  DurableOutbox::ListenerFn listener() {
    return [this](uint64_t v, const OutboxEntries& e) {
      versions.push_back(v);
      lists.push_back(e);
    };
  }
};

// Four threads enqueuing fifteen entries each, ids "<thread>-<i>".
constexpr size_t kEnqueuedOnThreads = 4 * 15;
void enqueue_on_threads(DurableOutbox& outbox) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) outbox.enqueue(json::Value(i), std::to_string(t) + "-" + std::to_string(i));
    });
  // After the joins every enqueue has returned, so callers can check the full count.
  for (auto& th : threads) th.join();
}

class OutboxTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  // The "queue" folder is not made here. Tests that write the file themselves create it first, and
  // otherwise enqueue does.
  fs::path file = tmp / "queue/outbox.json";
  DurableOutbox outbox{file};
};

TEST_F(OutboxTest, FileFormatIsCompactInTableOrderWithSortedPayloads) {
  // The input has its members out of order at two levels to show that objects are sorted and
  // arrays are not. The control character stays escaped, while "é" and "/" are written plainly.
  const auto entry = outbox.enqueue(json::parse(R"({"b":{"d":1,"c":[{"z":1,"y":2.5}]},"a":null,"é":"\u0001/"})"), "x");
  EXPECT_EQ(slurp(file), "[" + entry_json("x", entry.created_at, R"({"a":null,"b":{"c":[{"y":2.5,"z":1}],"d":1},"é":"\u0001/"})") + "]");

  outbox.update("x", {outbox::Change::Kind::Wait, "Waiting to send\u2026"});
  EXPECT_EQ(slurp(file), "[" + entry_json("x", entry.created_at, R"({"a":null,"b":{"c":[{"y":2.5,"z":1}],"d":1},"é":"\u0001/"})",
                                          false, "Waiting to send\u2026") + "]");
  outbox.remove("x");
  // An emptied queue is an empty array; the file stays.
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(OutboxTest, ReadsOptionalMembersAndIgnoresUnknownOnes) {
  fs::create_directories(file.parent_path());
  put(file, R"( [ {"id":"a","createdAt":5,"payload":null,"extra":{"x":[1]}},
                  {"id":"b","createdAt":6,"payload":[1,"2"],"lastError":null,"dead":true},
                  {"id":"c","createdAt":7,"payload":18446744073709551615,"lastError":"why"} ] )");
  const auto entries = outbox.load();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (OutboxEntry{"a", 5, nullptr, std::nullopt, false}));
  EXPECT_TRUE(entries[1].dead);
  EXPECT_EQ(entries[1].last_error, std::nullopt);
  EXPECT_EQ(entries[2].last_error, "why");
  // This is the largest unsigned 64-bit number. It must come back digit for digit, which a signed
  // integer or a double could not do.
  EXPECT_EQ(json::dump(entries[2].payload), "18446744073709551615");

  // Removing an unknown id still rewrites the file. The rewrite brings it to the standard form:
  // the unknown member "extra" and the null lastError disappear, and dead is written for each
  // entry.
  outbox.remove("nothing");
  EXPECT_EQ(slurp(file), "[" + entry_json("a", 5, "null") + "," + entry_json("b", 6, R"([1,"2"])", true) + "," +
                             entry_json("c", 7, "18446744073709551615", false, "why") + "]");
}

TEST_F(OutboxTest, InvalidFileIsSetAsideNeverOverwritten) {
  fs::create_directories(file.parent_path());
  const std::string cases[] = {
      R"([{"id":"a","payload":1}])",                                   // no createdAt
      R"([{"id":"a","createdAt":1,"createdAt":2,"payload":1}])",       // duplicate member
      R"([{"id":"a","createdAt":"1","payload":1}])",                   // wrong type
      R"([{"id":"a","createdAt":1.5,"payload":1}])",                   // not an integer token
      R"([{"id":"a","createdAt":1,"payload":1,"dead":null}])",         // null where not optional
      R"({"id":"a","createdAt":1,"payload":1})",                       // not an array
      R"([{"id":"a","createdAt":1,"payload":1}] [])",                  // trailing characters
      "[{\"id\":\"\xff\",\"createdAt\":1,\"payload\":1}]",             // not UTF-8
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Clears what the previous case left, so the file counts below belong to this case alone.
    for (const auto& name : files_in(file.parent_path())) fs::remove(file.parent_path() / name);
    put(file, text);
    EXPECT_TRUE(outbox.read().empty());
    // The second call finds no queue file any more and must not set anything else aside, which is
    // why exactly one file is expected next.
    EXPECT_TRUE(outbox.load().empty());
    const auto names = files_in(file.parent_path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("outbox.json.corrupt-", 0), 0u) << names[0];
    // The bytes are kept as they were, so nothing of an unreadable queue is lost.
    EXPECT_EQ(slurp(file.parent_path() / names[0]), text);

    outbox.enqueue(json::Value(1), "fresh");
    EXPECT_EQ(outbox.read().size(), 1u);
    // The fresh queue file now stands beside the one set aside.
    EXPECT_EQ(files_in(file.parent_path()).size(), 2u);
  }
}

TEST_F(OutboxTest, UnreadableFileFailsChangesAndKeepsTheHeldQueue) {
  outbox.enqueue(json::Value("kept"), "a");
  fs::remove(file);
  fs::create_directory(file);  // reading a folder fails with something other than "missing"
  put(file / "inside", "untouched");

  // The file cannot be read, so load answers with the list the object already held.
  const auto held = outbox.load();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, "a");
  // Every kind of change must fail here: going ahead from the held list would replace something
  // that could not be read.
  for (auto change : {+[](DurableOutbox& o) { o.enqueue(json::Value(2), "b"); }, +[](DurableOutbox& o) { o.remove("a"); },
                      +[](DurableOutbox& o) { o.deliver_all([](const OutboxItem&) { return SendOutcome{SendOutcome::Delivered{}}; }); }}) {
    try {
      change(outbox);
      ADD_FAILURE() << "changed an unreadable file";
    } catch (const KitError& e) {
      const auto* io = std::get_if<KitError::Io>(&e.value);
      ASSERT_NE(io, nullptr) << e.display();
      EXPECT_EQ(io->detail.rfind(file.string() + ": ", 0), 0u) << io->detail;
    }
  }
  EXPECT_EQ(slurp(file / "inside"), "untouched");
}

TEST_F(OutboxTest, EnqueueStampsAFreshEntry) {
  const int64_t before = now_ms();
  const auto entry = outbox.enqueue(json::Value(nullptr), std::nullopt);
  const int64_t after = now_ms();
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(entry.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << entry.id;
  EXPECT_GE(entry.created_at, before);
  EXPECT_LE(entry.created_at, after);
  EXPECT_FALSE(entry.dead);
  EXPECT_EQ(entry.last_error, std::nullopt);
  EXPECT_NE(outbox.enqueue(json::Value(1), std::nullopt).id, entry.id);
}

TEST_F(OutboxTest, PayloadsTooDeepForTheFileAreRefused) {
  // Gives brackets nested to the wanted depth; depth 2 is "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // In the file the payload sits inside an entry object inside the list, two levels more. So 125
  // becomes 127 and is still readable, while 126 would become 128.
  const auto deepest = outbox.enqueue(json::parse(nested(125)), "deep");
  EXPECT_EQ(outbox.read().size(), 1u) << "the deepest accepted payload must read back";
  EXPECT_EQ(json::dump(outbox.read()[0].payload), nested(125));
  try {
    outbox.enqueue(json::parse(nested(126)), "deeper");
    ADD_FAILURE();
  } catch (const KitError& e) {
    const auto* j = std::get_if<KitError::Json>(&e.value);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->detail.rfind("recursion limit exceeded", 0), 0u);
  }
  // The refusal comes before the file is touched, so the earlier entry is still there alone.
  EXPECT_EQ(outbox.read().size(), 1u);
  (void)deepest;
}

TEST_F(OutboxTest, ListenersSeeEveryPublishedList) {
  Published seen;
  EXPECT_EQ(outbox.subscribe(seen.listener()), 1u);
  outbox.load();
  outbox.enqueue(json::Value(1), "a");
  outbox.remove("unknown");
  // Version 0 is the current list, handed over on subscribing. Then load, enqueue and the removal
  // of an unknown id publish once each, the last one with an unchanged list.
  EXPECT_EQ(seen.versions, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(seen.lists[0].empty());
  EXPECT_TRUE(seen.lists[1].empty());
  EXPECT_EQ(seen.lists[2], seen.lists[3]);
  EXPECT_EQ(seen.lists[3].size(), 1u);
}

TEST_F(OutboxTest, AFailingListenerDoesNotBreakTheOutbox) {
  Published seen;
  bool fail_once = true;
  outbox.subscribe([&](uint64_t v, const OutboxEntries&) {
    // Version 1 is the first change after subscribing. The exchange clears the flag, so the
    // listener breaks just once.
    if (v == 1 && std::exchange(fail_once, false)) throw std::runtime_error("listener broke");
  });
  outbox.subscribe(seen.listener());
  // The listener's exception comes out of enqueue, after the file has been written. A caller that
  // sees it must not assume that the entry was dropped.
  EXPECT_THROW(outbox.enqueue(json::Value(1), "a"), std::runtime_error);
  EXPECT_EQ(outbox.read().size(), 1u) << "the change is already in the file";

  outbox.enqueue(json::Value(2), "b");
  EXPECT_EQ(outbox.load().size(), 2u);
  // Version 1 never reached the second listener, but its number is used up. The next enqueue and
  // the load arrive as 2 and 3.
  EXPECT_EQ(seen.versions, (std::vector<uint64_t>{0, 2, 3}));
}

// A listener may call back into the outbox, on its own thread or on one it waits for (a shell's UI thread): every
// change is published once the outbox and the folder's lock are let go.
TEST_F(OutboxTest, AListenerMayCallBackIntoTheOutboxOrWaitForAThreadThatDoes) {
  std::vector<size_t> sizes;
  std::optional<std::thread> other_thread;
  bool other_in_time = false;
  outbox.subscribe([&](uint64_t, const OutboxEntries& entries) {
    sizes.push_back(entries.size());
    if (entries.size() == 1) outbox.enqueue(json::Value(2), "from the listener");
    // Only the first list of two entries goes on. The load on the other thread publishes a second
    // such list, which must not start another thread.
    if (entries.size() != 2 || other_thread) return;
    std::promise<void> loaded;
    auto done = loaded.get_future();
    other_thread.emplace([&, loaded = std::move(loaded)]() mutable {
      outbox.load();
      loaded.set_value();
    });
    // The limit turns a deadlock into a failed check: once the wait ends, the other thread can
    // finish and be joined.
    other_in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  outbox.enqueue(json::Value(1), "from the caller");
  ASSERT_TRUE(other_thread);
  other_thread->join();
  EXPECT_TRUE(other_in_time) << "the listener's wait for a thread calling the outbox ran out";
  // Empty on subscribing, one entry from the caller, two after the listener's own enqueue, and two
  // again from the load.
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 2, 2}));
  EXPECT_EQ(outbox.read().size(), 2u);
}

// Changes on many threads are published in the order they reached the file, never going back to an older list.
TEST_F(OutboxTest, PublishedListsNeverGoBack) {
  std::mutex lock;
  std::vector<size_t> sizes;
  outbox.subscribe([&](uint64_t, const OutboxEntries& entries) {
    std::lock_guard guard(lock);
    sizes.push_back(entries.size());
  });
  enqueue_on_threads(outbox);
  // Entries are only added here, so a shorter list after a longer one would mean that an older
  // state was published late.
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  EXPECT_EQ(sizes.back(), kEnqueuedOnThreads);
}

TEST_F(OutboxTest, ConcurrentEnqueuesLoseNothing) {
  enqueue_on_threads(outbox);
  std::set<std::string> ids;
  for (const auto& e : outbox.read()) ids.insert(e.id);
  // Every id is different, so an entry overwritten by another thread's write would leave fewer
  // than 60.
  EXPECT_EQ(ids.size(), kEnqueuedOnThreads);
}

// Two objects on one file, the second naming its folder through a symlink: their read-change-writes take turns
// under the folder's lock, so neither loses the other's entries.
TEST_F(OutboxTest, TwoObjectsOnOneFileLoseNothing) {
  outbox.enqueue(json::Value(0), "first");  // the folder is there
  fs::create_directory_symlink(tmp / "queue", tmp / "link");
  DurableOutbox other(tmp / "link" / "outbox.json");
  constexpr int kEach = 40;
  std::thread mine([&] {
    for (int i = 0; i < kEach; ++i) outbox.enqueue(json::Value(i), "a-" + std::to_string(i));
  });
  for (int i = 0; i < kEach; ++i) other.enqueue(json::Value(i), "b-" + std::to_string(i));
  mine.join();
  std::set<std::string> ids;
  for (const auto& e : outbox.read()) ids.insert(e.id);
  // Forty from each side and the first one make 81.
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kEach + 1));
}

TEST(OutboxVerdict, OutcomeTable) {
  using K = outbox::Change::Kind;
  // No change to store means that the entry is taken out of the queue. The flag beside it is true
  // only for the waiting verdicts.
  const auto removed = outbox::Verdict{std::nullopt, false};
  const auto waits = [](std::string t) { return outbox::Verdict{outbox::Change{K::Wait, std::move(t)}, true}; };
  const auto dies = [](std::string t) { return outbox::Verdict{outbox::Change{K::Dead, std::move(t)}, false}; };
  // Client errors kill the entry, except 401, 408 and 429, which wait as server errors do. A plain
  // status of 200 or 399 also waits: only Delivered counts as success.
  struct Case {
    SendOutcome outcome;
    outbox::Verdict verdict;
  } cases[] = {
      {SendOutcome::Delivered{}, removed},
      {SendOutcome::Retry{"X"}, waits("X")},
      {SendOutcome::Dead{"gone"}, dies("gone")},
      {SendOutcome::HttpStatus{400}, dies("Not delivered: 400")},
      {SendOutcome::HttpStatus{404}, dies("Not delivered: 404")},
      {SendOutcome::HttpStatus{422}, dies("Not delivered: 422")},
      {SendOutcome::HttpStatus{499}, dies("Not delivered: 499")},
      {SendOutcome::HttpStatus{401}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{408}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{429}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{500}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{503}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{399}, waits("Waiting to send\u2026")},
      {SendOutcome::HttpStatus{200}, waits("Waiting to send\u2026")},
      {SendOutcome::NetworkError{}, waits("Waiting for connection\u2026")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outbox::verdict(cases[i].outcome), cases[i].verdict) << "row " << i;
}

// A sender that answers from a script and records what it was sent.
struct ScriptedSender {
  // With no script, or once it has run out, every send is answered with Delivered.
  explicit ScriptedSender(std::vector<SendOutcome> script = {}) : answers(std::move(script)) {}
  std::vector<SendOutcome> answers;
  std::vector<OutboxItem> sent;
  // Runs inside the send, before the answer is given, so a test can look at the queue at that
  // moment.
  std::function<void(const OutboxItem&)> during;
  DurableOutbox::SendFn fn() {
    return [this](const OutboxItem& item) {
      sent.push_back(item);
      if (during) during(item);
      // The item has already been added to sent, so the first send has size 1 and takes
      // answers[0].
      return sent.size() <= answers.size() ? answers[sent.size() - 1] : SendOutcome{SendOutcome::Delivered{}};
    };
  }
  std::vector<std::string> sent_ids() const {
    std::vector<std::string> ids;
    for (const auto& i : sent) ids.push_back(i.id);
    return ids;
  }
};

class DeliveryTest : public OutboxTest {
 protected:
  // Writes the file without the outbox, so that tests can choose creation times and dead marks,
  // which enqueue sets itself.
  void file_with(const std::vector<std::string>& entries) {
    fs::create_directories(file.parent_path());
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    put(file, text + "]");
  }
};

TEST_F(DeliveryTest, EmptyOrMissingFileSendsNothing) {
  Published seen;
  outbox.subscribe(seen.listener());
  ScriptedSender sender;
  // False means that nothing is left waiting. The pass still publishes once, but it does not
  // create the file.
  EXPECT_FALSE(outbox.deliver_all(sender.fn()));
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(seen.versions, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(seen.lists[1].empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeliveryTest, OldestFirstAndEqualTimesInFileOrder) {
  file_with({entry_json("late", 30, "1"), entry_json("tie1", 20, "2"), entry_json("early", 10, "3"),
             entry_json("tie2", 20, "4"), entry_json("gone", 5, "5", true, "Not delivered: 404")});
  ScriptedSender sender;
  EXPECT_FALSE(outbox.deliver_all(sender.fn()));
  // By creation time: 10, then the two at 20 in file order, then 30. The entry at 5 is the oldest
  // but dead, so it is skipped and stays in the file.
  EXPECT_EQ(sender.sent_ids(), (std::vector<std::string>{"early", "tie1", "tie2", "late"}));
  EXPECT_EQ(sender.sent[0].payload_json, "3");
  const auto left = outbox.read();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "gone");
}

TEST_F(DeliveryTest, AWaitStopsThePassAndHoldsBackYoungerEntries) {
  file_with({entry_json("a", 1, "1"), entry_json("b", 2, "2"), entry_json("c", 3, "3")});
  // The first entry is delivered and the second meets no network. The third is never sent, as it
  // must not overtake the second, and so it has no lastError.
  ScriptedSender sender{{SendOutcome::Delivered{}, SendOutcome::NetworkError{}}};
  EXPECT_TRUE(outbox.deliver_all(sender.fn()));
  EXPECT_EQ(sender.sent_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slurp(file), "[" + entry_json("b", 2, "2", false, "Waiting for connection\u2026") + "," +
                             entry_json("c", 3, "3") + "]");
}

TEST_F(DeliveryTest, DeadAnswersMarkTheEntryAndThePassGoesOn) {
  file_with({entry_json("a", 1, "1"), entry_json("b", 2, "2"), entry_json("c", 3, "3")});
  // Dead answers do not stop the pass, so all three are sent. The last one waits, which makes the
  // result true.
  ScriptedSender sender{{SendOutcome::HttpStatus{422}, SendOutcome::Dead{"refused"}, SendOutcome::Retry{"X"}}};
  EXPECT_TRUE(outbox.deliver_all(sender.fn()));
  EXPECT_EQ(slurp(file), "[" + entry_json("a", 1, "1", true, "Not delivered: 422") + "," +
                             entry_json("b", 2, "2", true, "refused") + "," + entry_json("c", 3, "3", false, "X") + "]");

  ScriptedSender next{{SendOutcome::HttpStatus{503}}};
  EXPECT_TRUE(outbox.deliver_all(next.fn()));
  // Dead entries are not tried again; only the waiting one is, and its new reason replaces "X".
  EXPECT_EQ(next.sent_ids(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(outbox.read()[2].last_error, "Waiting to send\u2026");
}

TEST_F(DeliveryTest, DeliveringOneOfTwoEntriesWithTheSameIdKeepsTheOther) {
  outbox.enqueue(json::parse(R"({"n":1})"), "dup");
  outbox.enqueue(json::parse(R"({"n":2})"), "dup");
  std::vector<size_t> queued_during_send;
  ScriptedSender sender;
  // Records the queue length during each send: 2 in the first, since an entry stays in the file
  // until its answer is known, then 1.
  sender.during = [&](const OutboxItem&) { queued_during_send.push_back(outbox.read().size()); };
  EXPECT_FALSE(outbox.deliver_all(sender.fn()));
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[0].payload_json, R"({"n":1})");
  EXPECT_EQ(sender.sent[1].payload_json, R"({"n":2})");
  EXPECT_EQ(queued_during_send, (std::vector<size_t>{2, 1})) << "the younger entry must survive the older's removal";
  EXPECT_TRUE(outbox.read().empty());

  outbox.enqueue(json::Value(1), "dup");
  outbox.enqueue(json::Value(2), "dup");
  // With equal ids the retry must mark the entry that was sent. The first is gone, so payload 2
  // carries "later".
  ScriptedSender waits{{SendOutcome::Delivered{}, SendOutcome::Retry{"later"}}};
  EXPECT_TRUE(outbox.deliver_all(waits.fn()));
  const auto left = outbox.read();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(json::dump(left[0].payload), "2");
  EXPECT_EQ(left[0].last_error, "later");

  outbox.enqueue(json::Value(3), "dup");
  // Removing by id takes every entry with that id, unlike a delivery, which takes out one.
  outbox.remove("dup");
  EXPECT_TRUE(outbox.read().empty());
}

TEST_F(DeliveryTest, AFailingSendLeavesTheEntryAsItWas) {
  file_with({entry_json("a", 1, "1"), entry_json("b", 2, "2")});
  const std::string before = slurp(file);
  EXPECT_THROW(outbox.deliver_all([](const OutboxItem&) -> SendOutcome { throw std::runtime_error("send broke"); }),
               std::runtime_error);
  // The exception passes through deliver_all, and the entry gets neither a removal nor a reason.
  EXPECT_EQ(slurp(file), before);
}

// A child process enqueues until it is killed; every enqueue it reported as returned
// must be in a file that still parses.
TEST(OutboxDurability, SurvivesKillsAtRandomMoments) {
  TempFolder tmp;
  const fs::path file = tmp / "outbox.json";
  std::mt19937 random(std::random_device{}());
  // Kept across all rounds, as is the file, so each round also checks that entries from earlier
  // rounds are still there.
  std::set<std::string> acknowledged;
  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Created after the fork, so the child opens the file for itself and shares no outbox state
      // with the parent.
      DurableOutbox outbox(file);
      for (int i = 0; i < 400; ++i) {
        // The line break separates ids in the pipe and is cut off again for the entry itself.
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i) + "\n";
        outbox.enqueue(json::Value(i), id.substr(0, id.size() - 1));
        // Sent only after enqueue has returned, so an id in the pipe stands for a finished
        // enqueue. The child leaves through _exit, which runs no destructors and so does not touch
        // the parent's temporary folder.
        if (::write(pipe_fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Let the child get going (up to 5 s), then kill it a random moment later.
    std::string reported;
    char chunk[4096];
    pollfd ready{pipe_fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 5000) == 1) {
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n > 0) reported.append(chunk, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has ended and the parent has closed its own write end, so this reads what is left
    // and then meets the end of the pipe instead of blocking.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) reported.append(chunk, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    std::istringstream lines(reported);
    for (std::string id; std::getline(lines, id);) acknowledged.insert(id);

    OutboxEntries entries;
    // The kill can come before the first write, in which case there is no file yet.
    if (fs::exists(file)) {
      // A half-written file would fail to parse here.
      ASSERT_NO_THROW(entries = outbox_file::read(slurp(file))) << "round " << round;
    }
    std::set<std::string> stored;
    for (const auto& e : entries) stored.insert(e.id);
    // The check goes one way only: an entry may be stored without being reported, when the kill
    // falls between enqueue and the write to the pipe.
    for (const auto& id : acknowledged) ASSERT_TRUE(stored.count(id)) << "lost " << id << " in round " << round;
  }
  EXPECT_FALSE(acknowledged.empty());
  // If all 4800 ids had been reported, no child would have been interrupted and the test would
  // have shown nothing.
  EXPECT_LT(acknowledged.size(), 12u * 400u) << "no child was killed mid-way";
  // Shows that no child found a damaged queue when it started on the file of the round before.
  for (const auto& name : files_in(tmp.path())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}

}  // namespace

namespace {

// Keeps each call with its version, so the tests can check both the order and the items.
struct RecordingListener : OutboxListener {
  std::vector<std::pair<uint64_t, std::vector<OutboxItem>>> calls;
  void on_items(uint64_t version, std::vector<OutboxItem> items) override { calls.emplace_back(version, std::move(items)); }
};

// Records payloads in the order sent and accepts each one, so a single pass empties the queue.
struct AlwaysDelivered : OutboxSender {
  std::vector<std::string> payloads;
  SendOutcome send(OutboxItem item) override {
    payloads.push_back(item.payload_json);
    return SendOutcome::Delivered{};
  }
};

TEST(OutboxObject, SortsPayloadsAndRefusesTextThatIsNotJson) {
  TempFolder tmp;
  auto outbox = Outbox::create((tmp / "o.json").string());
  auto listener = std::make_shared<RecordingListener>();
  EXPECT_EQ(outbox->subscribe(listener), 1u);

  const auto item = outbox->enqueue(R"( {"b": 1, "a": [true, 2.5e0, "x"]} )", std::string("m1"));
  // The text is parsed and written anew: spaces go, members are sorted and 2.5e0 becomes 2.5.
  EXPECT_EQ(item.payload_json, R"({"a":[true,2.5,"x"],"b":1})");
  EXPECT_EQ(item.id, "m1");
  EXPECT_EQ(outbox->enqueue("null", std::nullopt).payload_json, "null");

  // Cut off, followed by more text, empty, and with a trailing comma: each must fail as a Json
  // error and add nothing.
  for (std::string bad : {"{", "[1] 2", "", "{\"a\":1,}"}) {
    try {
      outbox->enqueue(bad, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const KitError& e) {
      EXPECT_NE(std::get_if<KitError::Json>(&e.value), nullptr) << bad;
    }
  }
  EXPECT_EQ(outbox->load().size(), 2u);

  auto sender = std::make_shared<AlwaysDelivered>();
  EXPECT_FALSE(outbox->deliver_all(sender));
  EXPECT_EQ(sender->payloads, (std::vector<std::string>{R"({"a":[true,2.5,"x"],"b":1})", "null"}));
  EXPECT_TRUE(outbox->load().empty());

  outbox->unsubscribe(1);
  // Unsubscribing an id that is already gone does nothing.
  outbox->unsubscribe(1);
  const size_t calls = listener->calls.size();
  outbox->remove("m1");
  // The removal would have published a list, so an unchanged count shows that the listener is
  // really detached.
  EXPECT_EQ(listener->calls.size(), calls);
  ASSERT_GE(calls, 2u);
  EXPECT_EQ(listener->calls[0].first, 0u);
  EXPECT_EQ(listener->calls[1].second.at(0).payload_json, R"({"a":[true,2.5,"x"],"b":1})");
}

// A listener that hops to the UI thread and waits for it while the UI thread unsubscribes it: unsubscribe gives the
// call its bound, then returns, and no call of the listener starts once it has returned, however the publishing
// thread goes on.
TEST(OutboxObject, UnsubscribeReturnsWithinTheBoundWhileAListenerWaitsForTheUnsubscribingThread) {
  TempFolder tmp;
  auto outbox = Outbox::create((tmp / "o.json").string());
  struct Hopping : OutboxListener {
    // Set when the listener is built, so it holds the test's own thread, which plays the UI
    // thread.
    std::thread::id ui = std::this_thread::get_id();
    std::promise<void> inside;
    std::shared_future<void> ui_ran;
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> late{0};
    std::atomic<bool> hopped{false};
    void on_items(uint64_t, std::vector<OutboxItem>) override {
      // Counts calls that begin after unsubscribe has returned; there must be none.
      if (unsubscribed) ++late;
      // Calls on the UI thread, such as the one made on subscribing, return at once. Of the others
      // only the first may block, and setting the promise a second time would throw.
      if (std::this_thread::get_id() == ui || hopped.exchange(true)) return;
      inside.set_value();
      ui_ran.wait();
    }
  };
  auto listener = std::make_shared<Hopping>();
  std::promise<void> ui_ran;
  listener->ui_ran = ui_ran.get_future().share();
  const uint64_t id = outbox->subscribe(listener);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The count bounds the writer even if the flag were never cleared.
    for (int i = 0; i < 200 && writing; ++i) {
      outbox->enqueue("1", std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Makes sure that the writer is inside the listener first; otherwise unsubscribe might have
  // nothing to wait for and return early.
  listener->inside.get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  // The listener is waiting for ui_ran, which this thread sets only further down. Nothing but the
  // time limit can let this call return.
  outbox->unsubscribe(id);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // Set before the listener is released, so that any later call is counted.
  listener->unsubscribed = true;
  ui_ran.set_value();
  // Leaves the writer time for more enqueues, so that a call made too late would have a chance to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writing = false;
  writer.join();
  // The lower bound shows that the running call was really given its time, with 10 ms of slack for
  // rounding and timers. The upper one allows a second for a busy machine.
  EXPECT_GE(took.count(), listener_wait().count() - 10);
  EXPECT_LT(took.count(), listener_wait().count() + 1000);
  EXPECT_EQ(listener->late, 0);
}

}  // namespace

extern "C" {
// Declared by hand with C linkage, so the names have to match the exported symbols exactly.
uint16_t kestrin_ffi_vesk_client_kit_checksum_constructor_outbox_new(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_load(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_enqueue(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_remove(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_deliver_all(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_subscribe(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outbox_unsubscribe(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outboxsender_send(void) noexcept;
uint16_t kestrin_ffi_vesk_client_kit_checksum_method_outboxlistener_on_items(void) noexcept;
}

namespace {

// Covers the two callback interfaces as well as the object's own methods, since those signatures
// are also part of what a shell depends on.
TEST(OutboxObject, ChecksumsAreTheShellsValues) {
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_constructor_outbox_new(), 60163);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_load(), 54762);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_enqueue(), 15598);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_remove(), 43933);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_deliver_all(), 15401);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_subscribe(), 62145);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outbox_unsubscribe(), 24518);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outboxsender_send(), 8840);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_method_outboxlistener_on_items(), 52358);
}

}  // namespace
