// The wake reader and the stored-message reader: every row of what reads, what does not, and the hints' words.
#include <gtest/gtest.h>

#include <string>

#include "kit/json/json.h"
#include "src/notify/push.h"

namespace kestrin {
namespace {

// Builds an expected wake in the order of the array form: kind, id, urgent, alert. Hints left out
// are absent, not empty.
PushWake wake(std::string kind, std::string id, std::optional<std::string> urgent = std::nullopt,
              std::optional<std::string> alert = std::nullopt) {
  return PushWake{std::move(kind), std::move(id), std::move(urgent), std::move(alert)};
}

TEST(PushWakeReading, Table) {
  // Surrounding white space is ignored, Unicode spaces included. An unknown key may repeat (x),
  // but a second m, type or urgent rejects the whole wake. A null urgent counts as absent, whereas
  // a null type is refused; a missing type reads as an empty kind. The array form goes by
  // position: two or four elements read, five do not. Text after the value is refused.
  const struct {
    const char* text;
    std::optional<PushWake> want;
  } rows[] = {
      {"  {\"type\":\"gate\",\"m\":\"m1\",\"urgent\":\"1\"} \n", wake("gate", "m1", "1")},
      {"\u00a0{\"m\":\"m1\"}\u2003", wake("", "m1")},
      {R"({"m":"m1","urgent":null,"alert":"0"})", wake("", "m1", std::nullopt, "0")},
      {R"({"m":"m1","x":1,"x":{"y":[]},"type":"note"})", wake("note", "m1")},
      {R"(["box","m2","u","a"])", wake("box", "m2", "u", "a")},
      {R"(["box","m2"])", wake("box", "m2")},
      {R"(["box","m2","u","a","e"])", std::nullopt},
      {R"({"type":"gate"})", std::nullopt},
      {R"({"m":""})", std::nullopt},
      {R"({"m":"m1","urgent":true})", std::nullopt},
      {R"({"m":"m1","alert":1})", std::nullopt},
      {R"({"m":5})", std::nullopt},
      {R"({"m":"m1","type":null})", std::nullopt},
      {R"({"m":"m1","type":{}})", std::nullopt},
      {R"({"m":"m1","m":"m2"})", std::nullopt},
      {R"({"m":"m1","type":"a","type":"a"})", std::nullopt},
      {R"({"m":"m1","urgent":"1","urgent":"1"})", std::nullopt},
      {R"({"m":"m1"} {})", std::nullopt},
      {R"({"m":"m1"}x)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"m1\"", std::nullopt},
      {R"({"m":"m1")", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(push::parse_push_wake(r.text), r.want) << r.text;
}

// The id stands for the one the message was asked for by; it is used when the data gives none. The
// default "M" makes that fallback visible in the results.
std::optional<PushMessage> message_of(const char* data, std::string_view id = "M") {
  return push::from_data(id, vesk::kit::json::parse(data));
}

TEST(PushMessageReading, TitleKindAndIds) {
  const auto plain = message_of(R"({"title":"T"})");
  ASSERT_TRUE(plain);
  // What a title alone yields: the kind falls back to "question", the id to the caller's, and
  // urgent is on. The other fields keep their defaults.
  PushMessage want;
  want.kind = "question";
  want.title = "T";
  want.id = "M";
  want.urgent = true;
  EXPECT_EQ(*plain, want);

  for (const char* data : {"null", "\"x\"", "{}", R"({"title":""})", R"({"title":5})", R"({"title":null})", "[]"})
    EXPECT_EQ(message_of(data), std::nullopt) << data;
  // An empty fallback id leaves the message without an id instead of giving it an empty one.
  EXPECT_EQ(message_of(R"({"title":"T"})", "")->id, std::nullopt);

  // The gate key counts only when the type is exactly "gate", and then the id key is not
  // consulted: the third row has an id "I" but still gets "M". Other types use id, and an empty
  // one falls back to "M".
  const struct {
    const char* data;
    std::optional<std::string> id;
  } ids[] = {
      {R"({"title":"T","type":"gate","gate":"G","id":"I"})", "G"},
      {R"({"title":"T","type":"note","gate":"G","id":"I"})", "I"},
      {R"({"title":"T","type":"gate","id":"I"})", "M"},
      {R"({"title":"T","type":"Gate","gate":"G"})", "M"},
      {R"({"title":"T","type":"note","id":""})", "M"},
  };
  for (const auto& r : ids) EXPECT_EQ(message_of(r.data)->id, r.id) << r.data;

  const auto full = message_of(R"({"title":"T","type":"box","body":"B","session":"S","cal":"C","extra":1})");
  EXPECT_EQ(full->kind, "box");
  EXPECT_EQ(full->body, "B");
  EXPECT_EQ(full->session, "S");
  EXPECT_EQ(full->calendar_item, "C");
}

TEST(PushMessageReading, ChannelHints) {
  // Only the exact string "0" turns urgent off, and only the exact string "1" turns alert on.
  // Numbers, booleans, null, "00" or padded text leave the defaults: urgent true, alert false.
  const struct {
    const char* hints;
    bool urgent, alert;
  } rows[] = {
      {"", true, false},
      {R"(,"urgent":"false","alert":"true")", true, false},
      {R"(,"urgent":"0","alert":"1")", false, true},
      {R"(,"urgent":0,"alert":1)", true, false},
      {R"(,"urgent":null,"alert":true)", true, false},
      {R"(,"urgent":"00","alert":"01")", true, false},
      {R"(,"urgent":" 0","alert":"1 ")", true, false},
  };
  for (const auto& r : rows) {
    // A hints row begins with its own comma, so it can be spliced in after the title; the empty
    // row gives just {"title":"T"}.
    const auto m = message_of((std::string(R"({"title":"T")") + r.hints + "}").c_str());
    EXPECT_EQ(m->urgent, r.urgent) << r.hints;
    EXPECT_EQ(m->alert, r.alert) << r.hints;
  }
}

TEST(PushMessageReading, AlarmAnswerFields) {
  const auto ack =
      message_of(R"({"title":"T","type":"alarm-ack","key":"k:1","action":"snooze","until_ms":"1700000000000"})");
  EXPECT_EQ(ack->alarm_key, "k:1");
  EXPECT_EQ(ack->alarm_action, "snooze");
  EXPECT_EQ(ack->alarm_until_ms, 1'700'000'000'000);
  // The same three keys under another type must be ignored, so a note never carries alarm fields.
  const auto note =
      message_of(R"({"title":"T","type":"note","key":"k:1","action":"snooze","until_ms":"1700000000000"})");
  EXPECT_EQ(note->alarm_key, std::nullopt);
  EXPECT_EQ(note->alarm_action, std::nullopt);
  EXPECT_EQ(note->alarm_until_ms, std::nullopt);
  EXPECT_EQ(message_of(R"({"title":"T","type":"alarm-ack "})")->alarm_key, std::nullopt);
  // A message made without those keys reads them as absent, and so does the record's own default.
  PushMessage bare;
  bare.kind = "alarm-ack";
  bare.title = "T";
  bare.id = "M";
  bare.urgent = true;
  EXPECT_EQ(message_of(R"({"title":"T","type":"alarm-ack"})"), bare);
  EXPECT_FALSE(PushMessage{}.alarm_key || PushMessage{}.alarm_action || PushMessage{}.alarm_until_ms);

  // The whole string must be at most one sign followed by digits, so "007" is 7 but " 12" and
  // "+-5" are nothing. Values one beyond either end of the 64-bit range are refused, not wrapped.
  // INT64_MIN itself must read; its magnitude is one more than INT64_MAX, so reading the digits as
  // a positive int64 and negating would overflow. A bare number is not accepted.
  const struct {
    const char* until;
    std::optional<std::int64_t> want;
  } rows[] = {
      {R"("+5")", 5},
      {R"("-5")", -5},
      {R"("007")", 7},
      {R"("-")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("12a")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("--5")", std::nullopt},
      {R"("1.5")", std::nullopt},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("9223372036854775808")", std::nullopt},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("-9223372036854775809")", std::nullopt},
      {"5", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto m =
        message_of((std::string(R"({"title":"T","type":"alarm-ack","until_ms":)") + r.until + "}").c_str());
    // The message is still there in each row: an unreadable time costs only this field, not the
    // whole message.
    EXPECT_EQ(m->alarm_until_ms, r.want) << r.until;
  }
}

}  // namespace
}  // namespace kestrin
