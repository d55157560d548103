// The inline marks of chat markdown and its bare web addresses, found left to right in one pass:
// every search for a closing mark resumes where the previous search for that mark stopped, so a
// line costs time in proportion to its length whatever it holds. Both take well-formed UTF-8.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::kit::markdown::scan {

struct Span {
  std::size_t from = 0;
  std::size_t to = 0;
};

// One inline mark, left to right, marks never overlapping; each is found at the leftmost place
// it can start after the previous one, trying at one place, in order:
//   [text](target)  text of no "]", target of neither ")" nor white space;
//   **text**        the nearest closing "**";
//   `text`          text of no "`";
//   *text* / _text_ italic: the opener not after a letter, digit or "_" (nor "*" for "*") and
//                   not before white space, the nearest closer not after white space and not
//                   before a letter, digit or "_" (nor "*").
// Text (but a link's or code's) never crosses a line feed.
struct Mark {
  enum class Kind { Link, Bold, Code, Italic };
  Kind kind;
  Span whole;
  Span text;
  Span target;  // links only
};
class Marks {
 public:
  explicit Marks(std::string_view line) : s_(line) {}
  // The next mark, or none after the last.
  std::optional<Mark> next();

 private:
  // The first position at or after `from` where a test holds, for a rising `from`: a search
  // starts where the last one ended, so all searches together read the line once.
  class Next {
   public:
    template <class Test>
    std::size_t at_or_after(std::string_view s, std::size_t from, Test test) {
      if (searched_ && found_ >= from) return found_;
      searched_ = true;
      found_ = from < s.size() ? from : s.size();
      while (found_ < s.size() && !test(s, found_)) ++found_;
      return found_;
    }

    // The same for one byte: a few looked at in place, then memchr for the rest.
    std::size_t byte_at_or_after(std::string_view s, std::size_t from, char byte) {
      if (searched_ && found_ >= from) return found_;
      searched_ = true;
      found_ = from < s.size() ? from : s.size();
      for (const std::size_t near = std::min(found_ + 16, s.size()); found_ < near; ++found_) {
        if (s[found_] == byte) return found_;
      }
      const std::size_t at = s.find(byte, found_);
      found_ = at == std::string_view::npos ? s.size() : at;
      return found_;
    }

   private:
    bool searched_ = false;
    std::size_t found_ = 0;
  };

  std::optional<Mark> at(std::size_t i);
  std::optional<Mark> link(std::size_t i);
  std::optional<Mark> bold(std::size_t i);
  std::optional<Mark> code(std::size_t i);
  std::optional<Mark> italic(std::size_t i, char mark);
  bool has(std::size_t at, char c) const { return at < s_.size() && s_[at] == c; }

  std::string_view s_;
  std::size_t at_ = 0;
  Next close_bracket_, target_end_, double_star_, bold_line_feed_, backtick_;
  Next star_closer_, star_line_feed_, underscore_closer_, underscore_line_feed_;
};

// Bare web addresses: "http://", "https://" or "www." in any letter case and one or more
// characters that are neither white space nor "<" or ">", as many as there are.
class Addresses {
 public:
  explicit Addresses(std::string_view text) : text_(text) {}
  // The next address, or none after the last.
  std::optional<Span> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace vesk::kit::markdown::scan
