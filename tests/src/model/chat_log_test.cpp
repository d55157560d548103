/*
 * Checks how a chat log tells status pings from ordinary messages and what it derives from both.
 * Messages go in through add, and the log then answers with the visible bubbles, the current
 * status, the read marker, the newest time and a snapshot from which another log can be filled.
 * Pings stay out of the bubbles but still drive the status, the marker and the newest time. Times
 * are plain numbers handed in by the tests, the current one included, so no result depends on a
 * clock. The last test asks the same questions through the shared ChatHistory object.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/model/chat_log.h"

namespace kestrin {
namespace {

// The direction set by these two helpers decides much below: the same text "working" is a ping
// from the session and an ordinary message from the owner.
ChatMessage session(std::string id, std::string text, int64_t at) { return {std::move(id), "from_session", std::move(text), at}; }
ChatMessage owner(std::string id, std::string text, int64_t at) { return {std::move(id), "from_orik", std::move(text), at}; }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PingRow {
  std::string direction, text;
  bool ping;
};

TEST(ChatLogRules, StatusPings) {
  // One character in four bytes, which shows that the length limit counts characters: "Ran " and
  // 115 of these are 119 characters and pass, though they take 464 bytes.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The single words match after trimming but with exact case, while "Ran " must stand at the very
  // start, so a leading space rules it out. Only from_orik is shut out by direction; an unknown
  // one such as "anyone" still counts.
  const PingRow rows[] = {
      {"from_session", "Ran ls -la", true},
      {"from_session", "ran ls", false},
      {"from_session", " Ran ls", false},
      {"from_session", "  working \n", true},
      {"from_session", "Working", false},
      {"from_session", "idle", true},
      {"from_session", "received", true},
      {"from_session", "\xC2\xA0received\xE2\x80\x83", true},  // Unicode white space trims too
      {"from_orik", "working", false},
      {"from_orik", "idle", false},
      {"anyone", "idle", true},
      {"from_session", "Ran " + std::string(115, 'x'), true},  // 119 characters
      {"from_session", "Ran " + std::string(116, 'x'), false},  // 120 characters
      {"from_session", "Ran " + repeat(emoji, 115), true},      // 119 characters, 464 bytes
      {"from_session", "Ran " + repeat(emoji, 116), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(chat_is_status_ping(row.direction, row.text), row.ping) << row.direction << " " << row.text;
    EXPECT_EQ(is_status_ping(ChatMessage{"x", row.direction, row.text, 9}), row.ping);
  }
}

TEST(ChatLogRules, AddingIsDeDuplicatedById) {
  ChatLog log;
  EXPECT_TRUE(log.add(session("1", "hello", 10)));
  // The first copy wins: the second one's text and time are both dropped, so the newest time stays
  // 10 and does not move to 50.
  EXPECT_FALSE(log.add(session("1", "other text", 50)));
  EXPECT_EQ(log.messages(), (std::vector<ChatMessage>{session("1", "hello", 10)}));
  EXPECT_EQ(log.newest_at(), 10);
}

// One log filled in the order listed and asked for its status at `now`; nullopt means that no
// status is shown.
struct StatusRow {
  std::vector<ChatMessage> added;
  int64_t now;
  std::optional<std::string> status;
};

TEST(ChatLogRules, StatusWindowAndSettling) {
  // A ping shows while it is at most 90 old: one from 100 holds at 190 and is gone at 191, and one
  // dated after `now` still shows. An ordinary session message settles it when it is as new or
  // newer, so "done" at 100 clears it and at 99 does not. The newest ping wins whatever the order
  // of adding, "idle" shows nothing, and "Ran make" reads as "working". In the INT64 rows a plain
  // subtraction of the two times would overflow.
  const StatusRow rows[] = {
      {{session("w", "working", 100)}, 190, "working"},
      {{session("w", "working", 100)}, 191, std::nullopt},
      {{session("w", "working", 100)}, 50, "working"},
      {{session("w", "working", 100), session("b", "done", 100)}, 100, std::nullopt},
      {{session("w", "working", 100), session("b", "done", 99)}, 100, "working"},
      {{session("r", "received", 100), session("w", "working", 105)}, 105, "working"},
      {{session("w", "working", 105), session("r", "received", 100)}, 105, "working"},
      {{session("r", "received", 100)}, 100, "received"},
      {{session("w", "working", 105), session("i", "idle", 110)}, 110, std::nullopt},
      {{session("w", "working", 105), session("i", "idle", 104)}, 110, "working"},
      {{session("w", "Ran make", 100)}, 100, "working"},
      {{owner("o", "working", 100)}, 100, std::nullopt},
      {{session("w", "working", INT64_MIN + 1)}, INT64_MAX, std::nullopt},
      {{session("w", "working", 5)}, INT64_MIN, "working"},
      {{}, 0, std::nullopt},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    ChatLog log;
    for (const auto& m : rows[i].added) log.add(m);
    EXPECT_EQ(log.status(rows[i].now), rows[i].status) << "row " << i;
  }
}

TEST(ChatLogRules, ReadMarker) {
  ChatLog log;
  // With no "received" yet the marker rests at 0, so owner messages dated 0 or earlier already
  // count as read.
  EXPECT_TRUE(log.is_read(owner("a", "x", 0)));
  EXPECT_TRUE(log.is_read(owner("a", "x", -5)));
  log.add(session("r", "received", 99));
  EXPECT_FALSE(log.is_read(owner("a", "x", 100)));
  log.add(session("r2", "received", 100));
  EXPECT_TRUE(log.is_read(owner("a", "x", 100)));
  // A session message is not read by this marker even when its time, 1, lies well below 100.
  EXPECT_FALSE(log.is_read(session("s", "x", 1)));
  EXPECT_EQ(log.read_up_to(), 100);
  // A "received" that arrives late with an older time must not pull the marker back.
  log.add(session("r3", "received", 50));
  EXPECT_EQ(log.read_up_to(), 100);
}

TEST(ChatLogRules, MessagesOrderAndSnapshot) {
  ChatLog log;
  log.add(session("b", "x", 5));
  log.add(session("ab", "x", 5));
  log.add(session("a", "x", 5));
  log.add(session("z", "x", 1));
  log.add(session("p", "working", 6));
  std::vector<std::string> ids;
  for (const auto& m : log.messages()) ids.push_back(m.id);
  // Bubbles sort by time and then by id as text, so the three at time 5 come as a, ab, b whatever
  // order they were added in. The ping "p" is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "ab", "b"}));

  ChatLog plain;
  plain.add(owner("1", "hi", 1));
  EXPECT_EQ(plain.snapshot(), plain.messages());

  // The newest ping is also the newest "received": listed once.
  ChatLog r;
  r.add(owner("1", "hi", 1));
  r.add(session("w", "working", 2));
  r.add(session("r", "received", 3));
  // The older ping "w" is dropped, since neither the status nor the marker needs it any more.
  EXPECT_EQ(r.snapshot(), (std::vector<ChatMessage>{owner("1", "hi", 1), session("r", "received", 3)}));

  // A log filled again from its snapshot shows the same bubbles, marker and cursor.
  r.add(session("w2", "working", 4));
  ChatLog again;
  for (const auto& m : r.snapshot()) again.add(m);
  // The marker here is 3, from "r", and the newest time is 4, from "w2". The snapshot has to carry
  // both pings, as without either one the refilled log would differ.
  EXPECT_EQ(again.messages(), r.messages());
  EXPECT_EQ(again.read_up_to(), r.read_up_to());
  EXPECT_EQ(again.newest_at(), r.newest_at());
  EXPECT_EQ(again.status(4), r.status(4));
}

TEST(ChatLogRules, NewestAtCountsPingsAndIgnoresNegativeTimes) {
  ChatLog log;
  EXPECT_EQ(log.newest_at(), 0);
  // A negative time cannot lower the starting value of 0, although the message itself is added.
  log.add(session("n", "x", -4));
  EXPECT_EQ(log.newest_at(), 0);
  log.add(session("p", "working", 7));
  EXPECT_EQ(log.newest_at(), 7);
}

TEST(ChatHistoryObject, DelegatesUnderItsLock) {
  auto h = ChatHistory::create();
  EXPECT_TRUE(h->add(owner("1", "hi", 9)));
  EXPECT_FALSE(h->add(owner("1", "hi", 9)));
  EXPECT_TRUE(h->add(session("r", "received", 10)));
  EXPECT_TRUE(h->is_read(owner("1", "hi", 9)));
  EXPECT_EQ(h->messages().size(), 1u);
  // The snapshot holds one entry more than the bubbles: the "received" ping, which a refilled log
  // needs for its marker.
  EXPECT_EQ(h->snapshot().size(), 2u);
  EXPECT_EQ(h->newest_at(), 10);
  EXPECT_EQ(h->read_up_to(), 10);
  EXPECT_EQ(h->status(11), "received");
}

}  // namespace
}  // namespace kestrin
