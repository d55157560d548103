#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/kit_error.h"

namespace {

using namespace vesk::kit;

// A record written the way generated readers are: one required field, one
// default, one optional.
struct Probe {
  std::string name = "anon";
  std::int64_t n = 0;
  std::optional<std::string> note;
  std::string req;
  bool operator==(const Probe&) const = default;
};

void json_read(json::Cursor& c, Probe& r) {
  static constexpr std::string_view keys[] = {"name", "n", "note", "req"};
  static constexpr json::RecordShape shape{"Probe", keys, 0b1000};
  json::RecordReader rr(c, shape);
  while (auto f = rr.next()) switch (*f) {
      case 0: json::json_read(c, r.name); break;
      case 1: json::json_read(c, r.n); break;
      case 2: json::json_read(c, r.note); break;
      case 3: json::json_read(c, r.req); break;
    }
}

// The reader's message for `text`, or "ok".
template <class T>
std::string outcome(const std::string& text) {
  try {
    json::from_text<T>(text);
    return "ok";
  } catch (const KitError& e) {
    return std::get<KitError::Json>(e.value).detail;
  }
}

template <class Call>
std::string vesk_reader_message(Call&& call) {
  try {
    call();
    return "ok";
  } catch (const KitError& e) {
    return std::get<KitError::Json>(e.value).detail;
  }
}

std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct Refusal {
  std::string text;
  std::string expect;  // "ok", or what the message begins with
};

TEST(JsonReader, RefusesAsTheReadingRulesSay) {
  const Refusal rows[] = {
      {R"({"req":"x"})", "ok"},
      {R"({"req":"x","n":1,"n":2})", "duplicate field `n`"},
      {R"({"req":"x","zz":1,"zz":[2]})", "duplicate field `zz`"},
      {R"({"req":"x"} x)", "trailing characters"},
      {R"({"req":"x"}{})", "trailing characters"},
      {" \n\t{\"req\":\"x\"}\r\n ", "ok"},
      {R"({})", "missing field `req`"},
      {R"({"name":"a"})", "missing field `req`"},
      {R"(["a",1,null,"r"])", "ok"},
      {R"(["a",1,null,"r","extra"])", "invalid length 5, expected struct Probe with 4 elements"},
      {R"(["a",1,null])", "invalid length 3, expected struct Probe with 4 elements"},
      {R"([])", "invalid length 0, expected struct Probe with 4 elements"},
      {R"({"req":"x","name":null})", "invalid type: null, expected a string"},
      {R"({"req":"x","n":1.5})", "invalid type: floating point, expected i64"},
      {R"({"req":"x","n":1.0})", "invalid type: floating point, expected i64"},
      {R"({"req":"x","n":1e2})", "invalid type: floating point, expected i64"},
      {R"({"req":"x","n":"5"})", "invalid type: string, expected i64"},
      {R"({"req":"x","n":9223372036854775807})", "ok"},
      {R"({"req":"x","n":-9223372036854775808})", "ok"},
      {R"({"req":"x","n":9223372036854775808})", "invalid value: integer out of range, expected i64"},
      {R"({"req":"x","n":99999999999999999999})", "invalid type: floating point"},
      {R"({"req":"x","note":null})", "ok"},
      {R"({"req":"x","other":{"deep":[1,2,{"x":null}]}})", "ok"},
      {R"("req")", "invalid type: string, expected struct Probe"},
      {R"(null)", "invalid type: null, expected struct Probe"},
      {"", "syntax error"},
      {"   ", "syntax error"},
      {"\xEF\xBB\xBF{\"req\":\"x\"}", "expected value"},
      {R"({"req":"x",})", "syntax error"},
      {R"({"req":"\ud800"})", "syntax error"},
      {"{\"req\":\"\xC3\"}", "syntax error"},
      {R"({"req":"x"} // note)", "trailing characters"},
  };
  for (const auto& row : rows) {
    const std::string got = outcome<Probe>(row.text);
    EXPECT_TRUE(got.starts_with(row.expect)) << row.text << "\n  got: " << got << "\n  want: " << row.expect;
  }
}

// Many members the record does not know: the first repeat is named, whatever
// came between, and the type error before it still comes first.
TEST(JsonReader, RepeatsAmongManyUnknownMembers) {
  std::string members;
  for (int i = 0; i < 20000; ++i) members += "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  EXPECT_EQ(outcome<Probe>("{" + members + "\"req\":\"x\"}"), "ok");
  const std::pair<std::string, std::string> rows[] = {
      {"{" + members + "\"m7\":0,\"m3\":0,\"req\":\"x\"}", "duplicate field `m7`"},
      {"{" + members + "\"n\":\"1\",\"m1\":0}", "invalid type: string, expected i64"},
      {R"({"m":1,"M":1,"m ":1,"req":"x"})", "ok"},
  };
  for (const auto& [text, expect] : rows) {
    const std::string got = outcome<Probe>(text);
    EXPECT_TRUE(got.starts_with(expect)) << "got: " << got << "\n  want: " << expect;
  }
}

// Every message of the reader ends with the place where reading stopped: the value, the key or the character
// (for a missing field or a short array, the closing bracket), lines from 1 and columns in bytes from 1.
TEST(JsonReader, MessagesEndWithThePlace) {
  const std::pair<std::string, std::string> rows[] = {
      {"{\"req\":\"x\",\n  \"n\":1,\n  \"n\":2}", "duplicate field `n` at line 3, column 3"},
      {"{\"req\":\"x\",\"zz\":1,\"zz\":2}", "duplicate field `zz` at line 1, column 19"},
      {"{\"name\":\"a\"\n}", "missing field `req` at line 2, column 1"},
      {"[\"a\",1,null]", "invalid length 3, expected struct Probe with 4 elements at line 1, column 12"},
      {"[\"a\",1,null,\"r\",\"extra\"]", "invalid length 5, expected struct Probe with 4 elements at line 1, column 17"},
      {"{\"req\":\"x\",\"n\":\n\t1.5}", "invalid type: floating point, expected i64 at line 2, column 2"},
      {"{\"req\":\"x\",\"n\":9223372036854775808}", "invalid value: integer out of range, expected i64 at line 1, column 16"},
      {"{\"req\":\"x\",\"note\":\"\\\"]\"}", "ok"},
      {"{\"req\":\"\\\"{[\",\"n\":\"5\"}", "invalid type: string, expected i64 at line 1, column 19"},
      {"\"req\"", "invalid type: string, expected struct Probe at line 1, column 1"},
      {"{\"req\":\"x\"} x", "trailing characters at line 1, column 13"},
      {"{\"req\":\"x\"}\r\n\n ,", "trailing characters at line 3, column 2"},
      {"{\"req\":\"x\"}{}", "trailing characters at line 1, column 12"},
      {"\xEF\xBB\xBF{\"req\":\"x\"}", "expected value at line 1, column 1"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(outcome<Probe>(text), want) << text;
  // Syntax errors keep nlohmann's own place.
  EXPECT_EQ(outcome<Probe>("{\"req\":\"x\",}").rfind("syntax error", 0), 0u);
  EXPECT_NE(outcome<Probe>("{\"req\":\"x\",}").find(" at line 1, column "), std::string::npos);
  // A parsed value has no text, so its messages have no place.
  EXPECT_EQ(vesk_reader_message([] { json::from_value<Probe>(json::parse(R"({"n":"5"})")); }),
            "invalid type: string, expected i64");
}

// nlohmann's lexer takes a NUL byte for the end of the input; the text goes on behind it, and a NUL byte is
// no JSON white space, so a value followed by one has trailing characters.
TEST(JsonReader, ANulByteDoesNotEndTheText) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> rows[] = {
      {"{\"req\":\"x\"}\0garbage"s, "trailing characters at line 1, column 12"},
      {"{\"req\":\"x\"}\0"s, "trailing characters at line 1, column 12"},
      {"{\"req\":\"x\"}\r\n \0 {}"s, "trailing characters at line 2, column 2"},
      {"{\"req\":\"x\\u0000\"}"s, "ok"},  // escaped, it is a character of the string
  };
  for (const auto& [text, want] : rows) {
    EXPECT_EQ(outcome<Probe>(text), want) << text;
    EXPECT_EQ(outcome<json::Value>(text), want) << text;
  }
  // Before the end of the value, and unescaped inside a string, it was refused already.
  for (const std::string& text : {"\0{\"req\":\"x\"}"s, "{\"req\":\"x\",\0\"n\":1}"s, "{\"req\":\"x\0\"}"s, "[1\0]"s}) {
    EXPECT_EQ(outcome<json::Value>(text).rfind("syntax error", 0), 0u) << outcome<json::Value>(text);
    EXPECT_NE(outcome<json::Value>(text).find(" at line 1, column "), std::string::npos) << text;
  }
}

TEST(JsonReader, NestingLimitIs128) {
  EXPECT_EQ(outcome<json::Value>(nested(127, "[", "]")), "ok");
  // The place is the bracket that opens one level too many.
  EXPECT_EQ(outcome<json::Value>(nested(128, "[", "]")), "recursion limit exceeded at line 1, column 128");
  EXPECT_EQ(outcome<json::Value>(nested(100000, "[", "]")), "recursion limit exceeded at line 1, column 128");
  EXPECT_EQ(outcome<json::Value>(nested(100000, "{\"a\":", "}")), "recursion limit exceeded at line 1, column 636");
  // Unclosed: the limit is met before the end of the text is.
  EXPECT_EQ(outcome<json::Value>(std::string(100000, '[')), "recursion limit exceeded at line 1, column 128");
  // Inside a record, skipped members count too.
  EXPECT_EQ(outcome<Probe>("{\"req\":\"x\",\"skip\":" + nested(127, "[", "]") + "}"),
            "recursion limit exceeded at line 1, column 145");
  EXPECT_EQ(outcome<Probe>("{\"req\":\"x\",\"skip\":" + nested(126, "[", "]") + "}"), "ok");
}

TEST(JsonReader, FillsDefaultsOptionalsAndArrayForm) {
  EXPECT_EQ(json::from_text<Probe>(R"({"req":"r"})"), (Probe{"anon", 0, std::nullopt, "r"}));
  EXPECT_EQ(json::from_text<Probe>(R"({"note":"hi","req":"r","n":-4})"), (Probe{"anon", -4, "hi", "r"}));
  EXPECT_EQ(json::from_text<Probe>(R"(["a",7,"z","r"])"), (Probe{"a", 7, "z", "r"}));
}

TEST(JsonReader, ContainersAndIntegerWidths) {
  using Map = std::map<std::string, std::int64_t>;
  EXPECT_EQ(json::from_text<Map>(R"({"a":1,"b":2,"a":3})"), (Map{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(outcome<Map>(R"({"a":null})"), "invalid type: null, expected i64 at line 1, column 6");
  EXPECT_EQ(outcome<std::vector<std::string>>("null"), "invalid type: null, expected a sequence at line 1, column 1");
  EXPECT_EQ(outcome<std::uint16_t>("65536"), "invalid value: integer out of range, expected u16 at line 1, column 1");
  EXPECT_EQ(outcome<std::uint64_t>(" -1"), "invalid value: integer out of range, expected u64 at line 1, column 2");
  EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(outcome<std::int32_t>("2147483648"), "invalid value: integer out of range, expected i32 at line 1, column 1");
  EXPECT_EQ(json::from_text<double>("3"), 3.0);
  EXPECT_EQ(outcome<bool>("\n\n 1"), "invalid type: integer, expected a boolean at line 3, column 2");
  EXPECT_EQ(json::from_text<std::optional<std::int64_t>>("null"), std::nullopt);
}

TEST(JsonValue, ReadsGenerallyAndWritesSortedAtEveryDepth) {
  const json::Value v = json::parse(
      R"({"b":{"z":1,"a":[{"y":true,"x":false}]},"a":"\u00e9/\u007f","B":null,"b2":18446744073709551615,"n":-0.5})");
  EXPECT_EQ(json::dump(v),
            "{\"B\":null,\"a\":\"\xC3\xA9/\x7F\",\"b\":{\"a\":[{\"x\":false,\"y\":true}],\"z\":1},"
            "\"b2\":18446744073709551615,\"n\":-0.5}");
  // A name that is a prefix of another sorts first; bytes above 0x7F after ASCII.
  json::Value o;
  o.set("ab", 1);
  o.set("a", 2);
  o.set("\xC3\xA9", 3);
  o.set("Z", 4);
  EXPECT_EQ(json::dump(o), "{\"Z\":4,\"a\":2,\"ab\":1,\"\xC3\xA9\":3}");
  EXPECT_NE(json::parse("1"), json::parse("1.0"));  // an integer token stays an integer
  EXPECT_EQ(json::parse("1"), json::Value(std::uint64_t{1}));
  EXPECT_EQ(json::from_value<Probe>(json::parse(R"({"req":"r","n":2,"n":5})")).n, 5);  // merged first
}

// An integer beyond the i64 and u64 ranges keeps its digits in a value and is written back with them; typed
// readers take it for the floating-point number it is nearest to.
TEST(JsonValue, IntegersBeyond64BitsKeepTheirDigits) {
  const json::Value v = json::parse(
      R"({"a":18446744073709551616,"b":-9223372036854775809,"c":[123456789012345678901234567890],"d":1e2,"e":-0})");
  EXPECT_EQ(json::dump(v),
            R"({"a":18446744073709551616,"b":-9223372036854775809,"c":[123456789012345678901234567890],"d":100.0,"e":0})");
  const json::Value& a = *v.find("a");
  EXPECT_EQ(a.kind(), json::Value::Kind::BigInt);
  EXPECT_TRUE(a.is_number());
  EXPECT_FALSE(a.is_integer());
  EXPECT_EQ(a.as_u64(), std::nullopt);
  EXPECT_EQ(a.as_f64(), 18446744073709551616.0);
  EXPECT_EQ(json::parse(json::dump(v)), v);
  EXPECT_EQ(json::from_value<json::Value>(v), v);
  EXPECT_NE(json::parse("18446744073709551616"), json::parse("18446744073709551617"));
  EXPECT_NE(json::parse("18446744073709551616"), json::parse("18446744073709551616.0"));
  EXPECT_EQ(outcome<std::uint64_t>(" 18446744073709551616"),
            "invalid type: floating point, expected u64 at line 1, column 2");
  EXPECT_EQ(json::from_text<double>("-18446744073709551616"), -18446744073709551616.0);
  EXPECT_EQ(vesk_reader_message([&] { json::from_value<std::int64_t>(a); }),
            "invalid type: floating point, expected i64");
}

struct Escape {
  std::string in, out;
};

TEST(JsonWriter, EscapesExactlyTheStandardMinimum) {
  const Escape rows[] = {
      {"\"", R"("\"")"},         {"\\", R"("\\")"},       {"\b", R"("\b")"},
      {"\t", R"("\t")"},         {"\n", R"("\n")"},       {"\f", R"("\f")"},
      {"\r", R"("\r")"},         {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},   {"\x0b", R"("\u000b")"}, {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},      {"/", "\"/\""},          {"\xF0\x9F\x91\x8D", "\"\xF0\x9F\x91\x8D\""},
      {"a\x1b[0m", R"("a\u001b[0m")"},
  };
  for (const auto& row : rows) EXPECT_EQ(json::to_text(row.in), row.out);
}

TEST(JsonWriter, NumbersAndWords) {
  json::Writer w;
  w.begin_array();
  w.i64(INT64_MIN);
  w.u64(UINT64_MAX);
  w.i64(0);
  w.f64(2.0);
  w.f64(0.1);
  w.f64(1e300);
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615,0,2.0,0.1,1e+300,null,true,null,{},[]]");
}

}  // namespace

namespace {

// A record four times a Probe's size.
struct Wide {
  Probe a, b, c, d;
};

void json_read(json::Cursor& c, Wide& r) {
  static constexpr std::string_view keys[] = {"a", "b", "c", "d"};
  static constexpr json::RecordShape shape{"Wide", keys, 0};
  json::RecordReader rr(c, shape);
  while (auto f = rr.next()) json_read(c, *f == 0 ? r.a : *f == 1 ? r.b : *f == 2 ? r.c : r.d);
}

std::string repeated(std::string_view head, std::string_view item, std::size_t n, std::string_view tail) {
  std::string text(head);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + std::string(tail);
}

// What a reading builds of lists and maps is counted before it is built and bounded by the input's size: a few
// bytes apiece that would each become a large element fail, before anything is built, where the same number of
// elements in a text that spells them out reads.
TEST(JsonReader, WhatAReadingBuildsIsBoundedByItsInput) {
  using Nulls = std::vector<std::optional<Probe>>;
  const std::size_t each = sizeof(std::optional<Probe>);
  ASSERT_GT(each, 5 * json::kBuildPerInputByte) << "a null must cost more than its bytes may build";
  const std::size_t many = 200'000;
  const std::string text = repeated("[", "null", many, "]");
  const std::size_t fits = text.size() * json::kBuildPerInputByte / each;
  EXPECT_EQ(outcome<Nulls>(text), "invalid length " + std::to_string(many) + ", expected at most " +
                                      std::to_string(fits) + " elements for an input of this size at line 1, column 1");
  // Below the floor every reading may build, a short text reads.
  EXPECT_EQ(json::from_text<Nulls>(repeated("[", "null", 1000, "]")).size(), 1000u);
  // The same count spelled out in full reads.
  EXPECT_EQ(json::from_text<std::vector<Probe>>(repeated("[", R"({"req":"a record of its own, in full"})", many, "]")).size(),
            many);
  // Small elements of any number read.
  EXPECT_EQ(json::from_text<std::vector<std::string>>(repeated("[", R"("a")", 1'000'000, "]")).size(), 1'000'000u);
  EXPECT_EQ(json::from_text<std::vector<std::int64_t>>(repeated("[", "1", 1'000'000, "]")).size(), 1'000'000u);
  // Lists inside lists share the reading's bound; a map's members count as its elements.
  const std::string inner = repeated("[", "null", 1000, "]");
  EXPECT_EQ(outcome<std::vector<Nulls>>(repeated("[", inner, 200, "]")).rfind("invalid length 1000, expected at most ", 0), 0u);
  using Map = std::map<std::string, std::optional<Wide>>;
  std::string members = "{";
  for (std::size_t i = 0; i < many; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":null";
  EXPECT_EQ(outcome<Map>(members + "}").rfind("invalid length " + std::to_string(many) + ", expected at most ", 0), 0u);
  EXPECT_NE(outcome<Map>(members + "}").find(" members for an input of this size at line 1, column 1"), std::string::npos);
  // A general value: every value costs its slot, and each container, member and long text among them its heap,
  // down to the innermost, all charged at the outermost before anything is built. A text of empty objects, of
  // one-digit numbers or of small pairs builds more than its bytes may, and fails at once; one of longer numbers or
  // of pairs of them reads.
  const std::string expected_fewer = ", expected fewer elements for an input of this size at line 1, column 1";
  EXPECT_EQ(outcome<json::Value>(repeated("[", "{}", many, "]")), "invalid length " + std::to_string(many) + expected_fewer);
  EXPECT_EQ(outcome<json::Value>(repeated("[", "1", 1'000'000, "]")), "invalid length 1000000" + expected_fewer);
  EXPECT_EQ(outcome<json::Value>(repeated("[", "[0,1]", many, "]")), "invalid length " + std::to_string(many) + expected_fewer);
  EXPECT_EQ(outcome<json::Value>(repeated("[[", "[[]]", many, "]]")), "invalid length 1" + expected_fewer)
      << "refused at the outermost list, before its inner one is built";
  EXPECT_EQ(outcome<json::Value>(repeated("[", "1234567", 1'000'000, "]")), "ok");
  EXPECT_EQ(outcome<json::Value>(repeated("[", "[1234567,7654321]", many, "]")), "ok");
  EXPECT_EQ(outcome<json::Value>(repeated("[", "{}", 1000, "]")), "ok");
}

// A message names the kind and the place, never what was read: damaged texts that hold a secret.
TEST(JsonReader, MessagesQuoteNothingTheyRead) {
  const std::string secret = "st-5f0c2e9a7b1d4c8e9f60";
  const std::string digits = "8392017465019384";
  const std::pair<std::string, std::string> rows[] = {
      {R"({"req":")" + secret, "syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"req":")" + secret + "\n\"}", "syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"req":)" + secret + "}", "syntax error while parsing value - invalid literal"},
      {R"({"req":"x","name":)" + digits + "}", "invalid type: integer, expected a string"},
      {R"({"req":"x","n":")" + secret + "\"}", "invalid type: string, expected i64"},
      {R"({"req":")" + secret + R"(\q"})", "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {R"({"req":"x","n":1e)" + digits + "}", "number overflow"},
      {R"({"req":"x","n":)" + digits + digits + "}", "invalid type: floating point, expected i64"},
  };
  for (const auto& [text, kind] : rows) {
    const std::string message = outcome<Probe>(text);
    EXPECT_EQ(message.rfind(kind, 0), 0u) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    for (const std::string& s : {secret, digits}) {
      for (std::size_t i = 0; i + 8 <= s.size(); ++i) EXPECT_EQ(message.find(s.substr(i, 8)), std::string::npos) << message;
    }
  }
}

}  // namespace
