// The one place that parses JSON text: nlohmann-json's SAX parser, which keeps
// its own nesting on an explicit stack, feeds a flat token list.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/wiped.h"

namespace vesk::kit::json {

void fail(std::string detail) { throw KitError{KitError::Json{std::move(detail)}}; }

namespace {

constexpr std::string_view kRecursion = "recursion limit exceeded";

class Collector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Collector(Tokens& out, std::string_view text) : out_(out), text_(text) {}

  bool null() override { return scalar(TokenKind::Null); }
  bool boolean(bool v) override {
    out_.list.push_back({TokenKind::Bool, v});
    return closed_value();
  }
  bool number_integer(number_integer_t v) override {
    Token t{TokenKind::Int};
    t.i = v;
    out_.list.push_back(t);
    return closed_value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    Token t{TokenKind::Uint};
    t.u = v;
    out_.list.push_back(t);
    return closed_value();
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // nlohmann reads an integer beyond the i64 and u64 ranges as a double; its digits are kept instead.
    if (text.find_first_of(".eE") == std::string::npos) {
      push_text(TokenKind::BigInt, text);
      return closed_value();
    }
    Token t{TokenKind::Float};
    t.d = v;
    out_.list.push_back(t);
    return closed_value();
  }
  bool string(string_t& s) override {
    push_text(TokenKind::String, s);
    zero_lexer_text(s);
    return closed_value();
  }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON format

  bool key(string_t& s) override {
    push_text(TokenKind::Key, s);
    zero_lexer_text(s);
    return true;
  }
  bool start_object(std::size_t) override { return open(TokenKind::BeginObject); }
  bool end_object() override { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) override { return open(TokenKind::BeginArray); }
  bool end_array() override { return close(TokenKind::EndArray); }

  bool parse_error(std::size_t position, const std::string& last_read, const nlohmann::detail::exception& ex) override {
    if (complete_) {
      error_ = "trailing characters";
      error_token_ = out_.list.size();  // the place just after the value
      return false;
    }
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: <what>; last read: '<text>'".
    // Ours: "<what> at line 1, column 2", without the text read, which may hold a secret; only the kind of fault
    // and its place remain.
    // Every copy of the message and of the text read is zeroed as it goes: nlohmann's own two included. The
    // excerpt (eight bytes for each control byte read since the last string or number: a long run of line feeds)
    // is left out of the one copy taken, never copied itself.
    std::string_view whole = ex.what();
    if (auto p = whole.find("] "); p != std::string_view::npos && whole.starts_with("[json.exception"))
      whole.remove_prefix(p + 2);
    std::string place;
    if (whole.starts_with("parse error ")) {
      if (auto p = whole.find(": "); p != std::string_view::npos) {
        place = " " + std::string(whole.substr(12, p - 12));
        whole.remove_prefix(p + 2);
      }
    }
    wiped::Text what = without_excerpt(whole, "; last read: '", last_read);
    what = without_excerpt(what, " parsing '", last_read);  // "number overflow parsing '1e999'"
    if (place.empty()) place = place_of_offset(text_, position == 0 ? 0 : position - 1);
    error_.assign(what.data(), what.size());
    error_ += place;
    wiped::zero(what);
    zero_read_text(last_read, ex);
    return false;
  }

  const std::string& error() const { return error_; }
  // The token whose place ends the message; none for nlohmann's own messages, which carry their place.
  std::optional<std::size_t> error_token() const { return error_token_; }

 private:
  bool scalar(TokenKind k) {
    out_.list.push_back({k});
    return closed_value();
  }
  void push_text(TokenKind k, const std::string& s) {
    Token t{k};
    t.off = out_.add_text(s);
    t.len = s.size();
    out_.list.push_back(t);
  }
  // The lexer's buffer of a string or key just taken: nlohmann reuses it for the next one and frees it unzeroed.
  static void zero_lexer_text(std::string& s) noexcept { wiped::zero(s.data(), s.size()); }
  bool open(TokenKind k) {
    if (open_.size() + 1 >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = kRecursion;
      error_token_ = out_.list.size();
      out_.list.push_back({k});  // so that its place can be found
      return false;
    }
    open_.push_back(out_.list.size());
    out_.list.push_back({k});
    return true;
  }
  bool close(TokenKind k) {
    out_.list[open_.back()].end = out_.list.size() + 1;
    open_.pop_back();
    out_.list.push_back({k});
    return closed_value();
  }
  bool closed_value() {
    if (open_.empty()) complete_ = true;
    return true;
  }

  // A copy of `message` without the first `opening` followed by the excerpt and its closing quote.
  static wiped::Text without_excerpt(std::string_view message, std::string_view opening, std::string_view excerpt) {
    for (std::size_t at = message.find(opening); at != std::string_view::npos; at = message.find(opening, at + 1)) {
      const std::string_view rest = message.substr(at + opening.size());
      if (!rest.starts_with(excerpt) || rest.substr(excerpt.size(), 1) != "'") continue;
      wiped::Text kept(message.substr(0, at));
      kept.append(rest.data() + excerpt.size() + 1, rest.size() - excerpt.size() - 1);
      return kept;
    }
    return wiped::Text(message);
  }

  // nlohmann's text read and its message: temporaries of the parser, not const objects, freed by it once this
  // callback returns; both are zeroed here, the message through the one buffer what() shows.
  static void zero_read_text(const std::string& last_read, const nlohmann::detail::exception& ex) {
    auto& read = const_cast<std::string&>(last_read);
    wiped::zero(read);
    char* message = const_cast<char*>(ex.what());
    wiped::zero(message, std::strlen(message));
  }

  Tokens& out_;
  std::string_view text_;
  std::vector<std::size_t> open_;
  bool complete_ = false;
  std::string error_;
  std::optional<std::size_t> error_token_;
};

// The index of the quote that closes a string whose content starts at `from`
// (one not escaped by an odd run of backslashes), or the text's size.
std::size_t closing_quote(std::string_view text, std::size_t from) {
  for (;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return text.size();
    std::size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    from = quote + 1;
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// At least the number of tokens a well-formed text holds: outside strings, a
// key or a value starts the text or follows one of `,:` or an opening `{[`
// that is not closed at once, and a container ends with `}` or `]`. The list
// is then filled without growing: growing copies it and touches twice its
// memory, which for a large text of small values costs more than reading it.
std::size_t token_bound(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = closing_quote(text, i + 1);
    } else if (c == '{' || c == '[') {
      std::size_t next = i + 1;
      while (next < text.size() && blank(text[next])) ++next;
      n += next >= text.size() || (text[next] != '}' && text[next] != ']');
    } else {
      n += c == ',' || c == ':' || c == '}' || c == ']';
    }
  }
  return n;
}

// The text as nlohmann's lexer reads it, one byte at a time. The lexer also keeps the raw bytes of the token it
// reads, for one use only: the "last read" of a parse error, which it copies into several texts of its own, freed
// unzeroed before the error reaches the collector. Each byte kept there is masked as the next one is read (the
// lexer reads its bytes from here, never from that copy), so no such text holds more of a token, a secret's say,
// than the one byte at fault. Masked bytes change no message of ours: the excerpt is taken out of it.
class MaskingInput {
 public:
  using char_type = char;
  using RawBytes = std::vector<char>;
  // `*raw` names the lexer's copy once the parser holding this input is made.
  MaskingInput(std::string_view text, RawBytes* const* raw)
      : at_(text.data()), end_(text.data() + text.size()), raw_(raw) {}

  std::char_traits<char>::int_type get_character() {
    if (RawBytes* raw = *raw_; raw != nullptr && !raw->empty()) raw->back() = kMask;
    if (at_ == end_) return std::char_traits<char>::eof();
    return std::char_traits<char>::to_int_type(*at_++);
  }

  // The bytes kept before the copy was named (the first token, read while the parser is made), the last aside.
  static void mask_all_but_last(RawBytes& raw) noexcept {
    if (raw.size() > 1) std::fill(raw.begin(), raw.end() - 1, kMask);
  }

 private:
  static constexpr char kMask = '*';
  const char* at_;
  const char* end_;
  RawBytes* const* raw_;
};

// nlohmann's lexer keeps the raw bytes of the longest token and the text of the longest string in buffers of its
// own, freed as the parse ends; they are zeroed first, as a token may be a secret.
using Adapter = MaskingInput;
using Parser = nlohmann::detail::parser<nlohmann::json, Adapter>;
using Lexer = nlohmann::detail::lexer<nlohmann::json, Adapter>;

// Names a private member through an explicit instantiation, where access is not checked.
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type member(Tag) { return Member; }
};
struct LexerOf {
  using type = Lexer Parser::*;
  friend type member(LexerOf);
};
struct RawBytesOf {
  using type = std::vector<Adapter::char_type> Lexer::*;
  friend type member(RawBytesOf);
};
struct TextOf {
  using type = nlohmann::json::string_t Lexer::*;
  friend type member(TextOf);
};
template struct Reach<LexerOf, &Parser::m_lexer>;
template struct Reach<RawBytesOf, &Lexer::token_string>;
template struct Reach<TextOf, &Lexer::token_buffer>;

constexpr std::size_t kTokenRoom = std::size_t{1} << 20;

bool parse_zeroing_behind(std::string_view text, Collector& sax) {
  MaskingInput::RawBytes* raw = nullptr;
  Parser parser(MaskingInput(text, &raw), nullptr, true, false);
  Lexer& lexer = parser.*member(LexerOf{});
  struct ZeroBehind {
    Lexer& lexer;
    ~ZeroBehind() {
      auto& raw = lexer.*member(RawBytesOf{});
      wiped::zero(raw.data(), raw.capacity() * sizeof(raw[0]));
      wiped::zero(lexer.*member(TextOf{}));
    }
  } zero_behind{lexer};
  // Room for every token of up to 1 MiB up front (a token is never longer than the text): a buffer that grew
  // would free its old block, holding the start of a token (a secret's, say), unzeroed.
  const std::size_t room = std::min(text.size() + 1, kTokenRoom);
  (lexer.*member(RawBytesOf{})).reserve(room);
  (lexer.*member(TextOf{})).reserve(room);
  raw = &(lexer.*member(RawBytesOf{}));
  MaskingInput::mask_all_but_last(*raw);
  return parser.sax_parse(&sax, true);
}

}  // namespace

std::size_t Tokens::add_text(std::string_view text) {
  const std::size_t at = strings.size();
  if (text.size() > strings.capacity() - at) {
    std::string grown;
    grown.reserve(std::max(strings.capacity() * 2, at + text.size()));
    grown.append(strings);
    wiped::zero(strings.data(), at);
    strings.swap(grown);
  }
  strings.append(text);
  return at;
}

Tokens tokenize(std::string_view text) {
  // A byte-order mark is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) fail("expected value" + place_of_offset(text, 0));
  Tokens out;
  out.source = text;
  out.list.reserve(token_bound(text));
  out.strings.reserve(text.size() / 2);
  Collector sax(out, text);
  const bool ok = parse_zeroing_behind(text, sax);
  if (!ok) {
    if (sax.error().empty()) fail("invalid JSON");
    fail(sax.error() + (sax.error_token() ? place_of_token(out, *sax.error_token()) : std::string()));
  }
  // nlohmann's lexer takes a NUL byte for the end of the input. Inside a string it is refused already, and
  // before the end of the value it ends the input early; after a complete value it would end the text, so that
  // anything behind it went unread.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    fail("trailing characters" + place_of_offset(text, nul));
  return out;
}

}  // namespace vesk::kit::json
