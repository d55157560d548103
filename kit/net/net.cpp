/*
 * Makes web-socket URLs from http(s) bases and recognises heartbeat frames. Both URL functions go
 * through append_ws_base; the one that carries a token builds in a wiped::Text with its room
 * reserved up front. is_heartbeat runs a HeartbeatScan over the whole text through nlohmann's
 * event parser, and the reconnecting socket uses the verdict to keep heartbeats from its
 * listener's on_frame.
 */
#include "kit/net/net.h"

#include <nlohmann/json.hpp>

#include "kit/net/http.h"
#include "kit/wiped.h"

namespace vesk::kit::net {

namespace {

template <class Text>
void append_ws_base(Text& url, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.starts_with("https://")) {
    url += "wss://";
    base_url.remove_prefix(8);
  } else if (base_url.starts_with("http://")) {
    url += "ws://";
    base_url.remove_prefix(7);
  }
  url.append(base_url.data(), base_url.size());
}

}  // namespace

std::string ws_url(std::string_view base_url, std::string_view path) {
  std::string url;
  append_ws_base(url, base_url);
  url += path;
  return url;
}

std::string ws_url_with_token(std::string_view base_url, std::string_view before, std::string_view token,
                              std::string_view after) {
  wiped::Text url;
  url.reserve(base_url.size() + before.size() + 3 * token.size() + after.size());
  append_ws_base(url, base_url);
  url.append(before.data(), before.size());
  http::percent_encode_to(url, token);
  url.append(after.data(), after.size());
  return std::string(url.data(), url.size());
}

namespace {

// Watches only the top-level object's "type" member, so no document is built and nesting costs nothing.
class HeartbeatScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool heartbeat() const { return top_is_object_ && type_is_hb_; }

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& s) override { return value(s == "hb"); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is directly inside the top-level value: in {"a":{"type":"hb"}} the inner key comes
    // at depth 2 and does not count.
    at_type_key_ = depth_ == 1 && k == "type";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(bool is_hb) {
    // The last "type" decides when the key is repeated: "hb" followed by 1 ends as false.
    if (at_type_key_ && depth_ == 1) type_is_hb_ = is_hb;
    at_type_key_ = false;
    return true;
  }
  bool open() {
    // An object or array as the "type" value undoes an earlier "hb". This is tested before depth_
    // rises, as the value belongs to the outer level.
    if (at_type_key_ && depth_ == 1) type_is_hb_ = false;
    at_type_key_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool top_is_object_ = false;
  // True only from a top-level "type" key until its value begins.
  bool at_type_key_ = false;
  bool type_is_hb_ = false;
};

}  // namespace

bool is_heartbeat(std::string_view text) {
  // nlohmann's lexer ends the input at a NUL byte, which no JSON text holds outside a string (nor, unescaped,
  // inside one): what follows it would go unread.
  if (text.find('\0') != std::string_view::npos) return false;
  HeartbeatScan scan;
  // Strict parsing rejects further text after the object, and an error after "hb" was seen still
  // makes the result false.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  return parsed && scan.heartbeat();
}

}  // namespace vesk::kit::net
