/*
 * Turns frames into compact JSON and back. each_member pairs the JSON keys of a body with its
 * members, and the reader, the check for missing fields and the writer all walk that one list, so
 * the two directions agree on names. Reading tokenizes once and makes two passes: read_header
 * finds the version and type wherever they stand, then read_body fills the body that the type
 * selects. Faults travel as KitError and become a refusal in Frame::from_json.
 */
#include "kit/device-caps/carrier.h"

#include <array>
#include <cstddef>
#include <ostream>
#include <type_traits>
#include <utility>

#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/kit_error.h"
#include "kit/process/thread_end.h"

namespace vesk::kit::device_caps {

namespace {

// A name's position here is the body's index in FrameBody, for writing and reading alike, so the
// two orders must match and "unknown" must stay last. One name too few would still compile and
// leave an empty string at the end.
constexpr std::array<std::string_view, std::variant_size_v<FrameBody>> kTypeNames = {
    "challenge", "hello", "consent_request", "consent_reply", "call", "call_result", "call_refused", "health",
    "chain_head", "revoked", "audit_row", "policy", "stop_everything", "ping", "pong", "unknown"};
constexpr std::size_t kUnknown = kTypeNames.size() - 1;

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// Calls f(key, member) for each member of a body, in the order it is written.
template <class B, class F>
void each_member(B& b, F&& f) {
  using T = std::remove_const_t<B>;
  // The order of the calls also gives each member its bit in read_body. A body type without a
  // branch of its own stops the build at the static_assert.
  if constexpr (std::is_same_v<T, frame::Challenge>) {
    f("nonce", b.nonce);
  } else if constexpr (std::is_same_v<T, frame::Hello>) {
    f("auth_event_json", b.auth_event_json);
    f("agent_version", b.agent_version);
    f("platform", b.platform);
    f("health", b.health);
  } else if constexpr (std::is_same_v<T, frame::ConsentRequest>) {
    f("request", b.request);
  } else if constexpr (std::is_same_v<T, frame::ConsentReply>) {
    f("request_id", b.request_id);
    f("consent_event_json", b.consent_event_json);
    f("outcome", b.outcome);
  } else if constexpr (std::is_same_v<T, frame::Call>) {
    f("call_id", b.call_id);
    f("consent_id", b.consent_id);
    f("cap", b.cap);
    f("res", b.res);
    f("session", b.session);
    f("task", b.task);
    f("view_as", b.view_as);
  } else if constexpr (std::is_same_v<T, frame::CallResult>) {
    f("call_id", b.call_id);
    f("label", b.label);
    f("size", b.size);
    // inline is a C++ keyword, so the key and the member's name differ.
    f("inline", b.inline_result);
    f("handle_upload", b.handle_upload);
    f("usage", b.usage);
  } else if constexpr (std::is_same_v<T, frame::CallRefused>) {
    f("call_id", b.call_id);
    f("code", b.code);
  } else if constexpr (std::is_same_v<T, frame::Health>) {
    f("health", b.health);
  } else if constexpr (std::is_same_v<T, frame::ChainHead>) {
    f("head", b.head);
    f("count", b.count);
  } else if constexpr (std::is_same_v<T, frame::Revoked>) {
    f("consent_id", b.consent_id);
    f("revoke_event_json", b.revoke_event_json);
  } else if constexpr (std::is_same_v<T, frame::AuditRow>) {
    f("row", b.row);
  } else if constexpr (std::is_same_v<T, frame::Policy>) {
    f("legal_roots", b.legal_roots);
    f("path_rules", b.path_rules);
  } else if constexpr (std::is_same_v<T, frame::StopEverything>) {
    f("revoke_events_json", b.revoke_events_json);
  } else if constexpr (std::is_same_v<T, frame::Ping> || std::is_same_v<T, frame::Pong>) {
    f("at", b.at);
  } else {
    static_assert(std::is_same_v<T, frame::Unknown>);
    (void)b;
    (void)f;
  }
}

// A body with every member default, selected by its position.
template <std::size_t... I>
FrameBody body_at(std::size_t index, std::index_sequence<I...>) {
  // This starts as a Challenge; the fold then compares index with each position and emplaces the
  // one that matches. The index must lie below the variant's size, as read_header's result does.
  FrameBody out;
  ((index == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

// The key the cursor is on; it views the tokens, which outlive every use.
std::string_view key_text(const json::Cursor& c) { return c.text(c.peek()); }

// Reads one value, naming the member in the message of any fault inside it.
template <class T>
void read_member(json::Cursor& c, std::string_view key, T& out) {
  try {
    json_read(c, out);
  } catch (const KitError& e) {
    // A fault inside count reads as "`count`: " followed by the reader's own detail.
    const auto* j = std::get_if<KitError::Json>(&e.value);
    json::fail("`" + std::string(key) + "`: " + (j ? j->detail : std::string("unreadable")));
  }
}

// First pass over the top level: "v" and "type", each exactly once.
std::size_t read_header(const json::Tokens& tokens, std::uint32_t& v) {
  json::Cursor c(tokens);
  if (c.kind() != json::TokenKind::BeginObject) c.fail_here("a frame is a JSON object");
  c.advance();
  bool have_v = false;
  std::optional<std::string> type;
  while (c.kind() != json::TokenKind::EndObject) {
    // The position is kept before the cursor moves on, so a duplicate is reported at its key and
    // not at its value.
    const std::size_t key_at = c.position();
    const std::string_view key = key_text(c);
    c.advance();
    if (key == "v") {
      if (have_v) c.fail_at(key_at, "duplicate field `v`");
      read_member(c, key, v);
      have_v = true;
    } else if (key == "type") {
      if (type) c.fail_at(key_at, "duplicate field `type`");
      read_member(c, key, type.emplace());
    } else {
      c.skip_value();
    }
  }
  if (!have_v) c.fail_here("missing field `v`");
  if (!type) c.fail_here("missing field `type`");
  // The loop stops short of "unknown", but a frame that names that type literally ends at the same
  // index.
  for (std::size_t i = 0; i < kUnknown; ++i)
    if (kTypeNames[i] == *type) return i;
  return kUnknown;
}

// Second pass: the selected body's members by key; others are skipped unread.
template <class B>
void read_body(const json::Tokens& tokens, B& body) {
  json::Cursor c(tokens);
  // Steps over the opening brace. read_header has already made sure there is one, so it must run
  // first.
  c.advance();
  // One bit per member, by its place in each_member. The largest body has seven members, which
  // leaves room in 32 bits.
  std::uint32_t seen = 0;
  while (c.kind() != json::TokenKind::EndObject) {
    const std::size_t key_at = c.position();
    const std::string_view key = key_text(c);
    c.advance();
    bool taken = false;
    std::size_t index = 0;
    each_member(body, [&](std::string_view name, auto& member) {
      if (!taken && name == key) {
        if (seen & (1u << index)) c.fail_at(key_at, "duplicate field `" + std::string(key) + "`");
        seen |= 1u << index;
        read_member(c, key, member);
        taken = true;
      }
      ++index;
    });
    // "v" and "type" land here too, since no body has a member of either name.
    if (!taken) c.skip_value();
  }
  std::size_t index = 0;
  each_member(body, [&](std::string_view name, auto& member) {
    // An absent optional member stays empty; any other is required, even one with a default such
    // as view_as. For a chain_head frame that holds only "head", seen is 1, so bit 1 is clear and
    // the fault names `count`.
    if (!is_optional<std::remove_cvref_t<decltype(member)>>::value && !(seen & (1u << index)))
      c.fail_here("missing field `" + std::string(name) + "`");
    ++index;
  });
}

Frame read_frame(std::string_view text) {
  const json::Tokens tokens = json::tokenize(text);
  Frame frame;
  const std::size_t index = read_header(tokens, frame.v);
  frame.body = body_at(index, std::make_index_sequence<std::variant_size_v<FrameBody>>{});
  std::visit([&](auto& body) { read_body(tokens, body); }, frame.body);
  return frame;
}

std::string write_frame(const Frame& frame) {
  json::Writer w;
  w.begin_object();
  w.key("v");
  w.u64(frame.v);
  w.key("type");
  // An Unknown body is written as "unknown"; the type name it was read under is not kept.
  w.string(kTypeNames[frame.body.index()]);
  std::visit(
      [&](const auto& b) {
        each_member(b, [&](std::string_view name, const auto& member) {
          w.key(name);
          json_write(w, member);
        });
      },
      frame.body);
  w.end_object();
  return w.take();
}

}  // namespace

std::string_view type_name(const FrameBody& body) { return kTypeNames[body.index()]; }

std::string Frame::to_json() const {
  try {
    return write_frame(*this);
  } catch (const abi::__forced_unwind&) {
    // With glibc, thread cancellation and pthread_exit unwind the stack with this exception, and a
    // catch-all that swallows it aborts the process. It therefore has to be caught ahead of the
    // catch-all and rethrown.
    throw;
  } catch (...) {
    return {};  // only an allocation can fail here
  }
}

Result<Frame> Frame::from_json(std::string_view text) {
  try {
    return read_frame(text);
  } catch (const KitError& e) {
    const auto* j = std::get_if<KitError::Json>(&e.value);
    return Refusal("bad_frame", j ? j->detail : std::string("the frame could not be read"));
  }
}

std::ostream& operator<<(std::ostream& out, const Frame& frame) { return out << frame.to_json(); }

}  // namespace vesk::kit::device_caps
