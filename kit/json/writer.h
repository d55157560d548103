// Streaming compact JSON writer: no white space outside strings, members
// joined by ":" and ",". Strings are escaped as standard JSON with the fewest
// escapes: quotation mark and backslash; \b \t \n \f \r; every other byte below
// 0x20 as \u00xx (lower-case hex). Everything else, 0x7F and all non-ASCII,
// goes out as its UTF-8 bytes; the solidus is not escaped.
//
// The writer does not reorder: callers write object members in the order the
// record asks for (generated record writers emit sorted keys where needed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::json {

class Value;

class Writer {
 public:
  // The mode of texts that carry a secret: every block the text outgrows is zeroed before it is freed, and so is
  // the text when the writer goes with it untaken.
  struct Zeroing {};

  Writer() = default;
  explicit Writer(Zeroing) : zeroing_(true) {}
  ~Writer();
  Writer(const Writer&) = default;
  Writer& operator=(const Writer&) = default;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void i64(std::int64_t i);
  void u64(std::uint64_t u);
  // Shortest text that reads back as the same double; ".0" is added to a
  // whole number so that it reads back as a float. NaN and infinities are null.
  void f64(double d);
  // An integer's decimal digits as they stand (a big integer read from a text).
  void integer_digits(std::string_view digits);
  void string(std::string_view s);
  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  // Makes room for `more` bytes; when zeroing, the old block is zeroed as the text moves.
  void room(std::size_t more);
  std::string out_;
  bool need_comma_ = false;
  bool zeroing_ = false;
};

// Appends the quoted, escaped form of `s` to `out`.
void append_quoted(std::string& out, std::string_view s);

// Typed writers; generated record writers add an overload per record.
inline void json_write(Writer& w, bool b) { w.boolean(b); }
inline void json_write(Writer& w, std::int8_t i) { w.i64(i); }
inline void json_write(Writer& w, std::int16_t i) { w.i64(i); }
inline void json_write(Writer& w, std::int32_t i) { w.i64(i); }
inline void json_write(Writer& w, std::int64_t i) { w.i64(i); }
inline void json_write(Writer& w, std::uint8_t u) { w.u64(u); }
inline void json_write(Writer& w, std::uint16_t u) { w.u64(u); }
inline void json_write(Writer& w, std::uint32_t u) { w.u64(u); }
inline void json_write(Writer& w, std::uint64_t u) { w.u64(u); }
inline void json_write(Writer& w, float d) { w.f64(d); }
inline void json_write(Writer& w, double d) { w.f64(d); }
inline void json_write(Writer& w, std::string_view s) { w.string(s); }
inline void json_write(Writer& w, const std::string& s) { w.string(s); }
inline void json_write(Writer& w, const char* s) { w.string(s); }
inline void json_write(Writer& w, const Value& v) { w.value(v); }

template <class T> void json_write(Writer& w, const std::optional<T>& v);
template <class T> void json_write(Writer& w, const std::vector<T>& v);
template <class T> void json_write(Writer& w, const std::map<std::string, T>& m);

// An absent optional is null (records that leave absent members out say so
// in their own writer).
template <class T>
void json_write(Writer& w, const std::optional<T>& v) {
  if (v) json_write(w, *v);
  else w.null();
}

template <class T>
void json_write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) json_write(w, e);
  w.end_array();
}

// std::map orders its keys by bytes, so maps come out sorted.
template <class T>
void json_write(Writer& w, const std::map<std::string, T>& m) {
  w.begin_object();
  for (const auto& [k, e] : m) {
    w.key(k);
    json_write(w, e);
  }
  w.end_object();
}

}  // namespace vesk::kit::json
