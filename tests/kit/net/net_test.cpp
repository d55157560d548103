/*
 * Checks ws_url, which turns an HTTP base and a path into a web socket URL, and is_heartbeat,
 * which tells whether a text is one JSON object whose own type is hb.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "kit/net/net.h"

using namespace vesk::kit::net;

TEST(Net, WsUrl) {
  struct Case {
    const char *base, *path, *url;
  };
  const Case cases[] = {
      {"https://box.example", "/api/state/ws", "wss://box.example/api/state/ws"},
      {"http://box.example/", "/x", "ws://box.example/x"},
      {"https://box.example///", "/x", "wss://box.example/x"},
      {"HTTPS://box.example/", "/x", "HTTPS://box.example/x"},
      {"wss://box.example/", "/x", "wss://box.example/x"},
      {"https://box.example", "x", "wss://box.examplex"},
      {"", "/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url(c.base, c.path), c.url) << c.base;
}

TEST(Net, IsHeartbeat) {
  for (const char* yes : {R"({"type":"hb"})", R"({"type":"hb","at":1})", " \n{\"type\" : \"hb\"}\t ",
                          R"({"x":{"type":"no"},"type":"hb"})"}) {
    EXPECT_TRUE(is_heartbeat(yes)) << yes;
  }
  for (const char* no : {R"({"type":"HB"})", R"({"type":"hb"} x)", R"({"type":"hb"}{})", R"(["hb"])",
                         R"({"kind":"hb"})", "", R"({"type":1})", R"({"type":["hb"]})", R"("hb")",
                         R"({"x":{"type":"hb"}})", R"({"type":"hb")"}) {
    EXPECT_FALSE(is_heartbeat(no)) << no;
  }
  // A NUL byte does not end the text: what follows it is still there, and no JSON text holds a raw NUL.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length; as a const char* each text would end at its first NUL,
  // and the first would pass as a heartbeat.
  for (std::string_view no : {"{\"type\":\"hb\"}\0garbage"sv, "{\"type\":\"hb\"}\0"sv, " {\"type\":\"hb\"}\n\0 "sv,
                              "{\"type\":\"hb\0\"}"sv, "\0{\"type\":\"hb\"}"sv, "{\"type\":\"hb\"\0}"sv}) {
    EXPECT_FALSE(is_heartbeat(no)) << no;
  }
}

TEST(Net, IsHeartbeatSurvivesDeepNesting) {
  // A parser that recurses once per level could run out of stack here. The second text is valid
  // JSON, so the type after the deep value must still be found.
  std::string deep(100000, '[');
  EXPECT_FALSE(is_heartbeat(deep));
  std::string closed = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + ",\"type\":\"hb\"}";
  EXPECT_TRUE(is_heartbeat(closed));
}
