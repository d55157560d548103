// Fixed regular expressions over PCRE2.
//
// Every pattern is compiled in UTF + UCP mode with "$" matching only at the very
// end, line feed as the only newline (so "." matches anything but a line feed),
// and "\s" meaning exactly the Unicode White_Space property. A subject that is
// not valid UTF-8 fails every attempt on it (Outcome::Failed), whatever the
// offset a search starts from: the whole subject is checked before the engine
// reads any of it, once per search and once per walk.
//
// A search from an offset inside a character fails (Outcome::Failed) too.
//
// Work is bounded: one search, or one whole scan, may take a number of engine
// steps linear in the subject's length, and each attempt has depth and memory
// limits. An item repeated by a count ("\w{999}") is charged that count before
// it runs; a grapheme cluster ("\X"), which has no bound on its length, may not
// be repeated by a count: such a pattern does not compile. An attempt the engine cannot finish within them is reported as
// Outcome::Failed; `is` and `caps` count it as no match, and a scan ends at it,
// so no position is ever retried. Machine code and the interpreter answer alike
// at these bounds: a search that goes deeper than the machine code's small stack
// on the thread is run again in the interpreter, whose depth and memory limits
// decide it (so "^(?:ab|a)*$" over 400,000 bytes fails on either). A pattern whose tries at one place are few and
// short (no unbounded repetition, back-reference or recursion; its ways through
// its choices times its longest try at most 512 items) cannot take more than a
// fixed amount of work per place, so it is searched without counting steps; a
// search that cannot finish so is run again with the count. Both run as machine
// code where the platform allows it, and in PCRE2's interpreter otherwise, where
// a walk over a pattern that starts with a letter, or must hold a letter that
// may come in two cases, still passes over the subject once in all, from
// whatever place the search moves on to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vesk::kit::regex {

enum class Outcome { Match, NoMatch, Failed };

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Attempt;

// One match: group 0 is the whole match. Views point into the subject.
class Match {
 public:
  Match() = default;
  Match(std::string_view subject, std::vector<std::optional<Span>> groups)
      : subject_(subject), groups_(std::move(groups)) {}

  // Inline: a walk over many matches asks these of every one.
  bool took_part(std::size_t group) const { return group < groups_.size() && groups_[group].has_value(); }
  // The group's text, or "" when it did not take part.
  std::string_view group(std::size_t group) const {
    if (!took_part(group)) return {};
    const Span s = *groups_[group];
    return subject_.substr(s.start, s.end - s.start);
  }
  // The group's span; {0, 0} when it did not take part.
  Span span(std::size_t group = 0) const { return took_part(group) ? *groups_[group] : Span{}; }
  std::size_t start() const { return span(0).start; }
  std::size_t end() const { return span(0).end; }

 private:
  friend class Attempt;

  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
};

class Pattern {
 public:
  // Throws std::runtime_error whose text begins with `context` when the
  // pattern does not compile.
  static Pattern compile(std::string_view pattern, std::string_view context);

  // One search from byte offset `from` (a character boundary).
  Outcome find(std::string_view subject, std::size_t from, Match& out) const;
  Outcome test(std::string_view subject) const;

  // A failed attempt counts as no match.
  bool is(std::string_view subject) const { return test(subject) == Outcome::Match; }
  std::optional<Match> caps(std::string_view subject) const;

  // Every match left to right; each search starts where the previous match
  // ended (one character further after an empty match). A failed attempt ends
  // the scan.
  std::vector<Match> all(std::string_view subject) const;

 private:
  friend class Attempt;

  std::shared_ptr<const pcre2_real_code_8> code_;
  std::shared_ptr<const pcre2_real_code_8> strict_code_;  // "\s" as White_Space exactly
  // Without the step count, for patterns whose every try at one position is bounded (none otherwise).
  std::shared_ptr<const pcre2_real_code_8> quick_;
  std::shared_ptr<const pcre2_real_code_8> strict_quick_;
  std::uint32_t groups_ = 0;
  char first_letter_ = 0;  // see Attempt
  // Steps charged before an item runs, by its place in the pattern's text (empty when none is), per form.
  std::shared_ptr<const std::vector<std::uint32_t>> charges_;
  std::shared_ptr<const std::vector<std::uint32_t>> strict_charges_;

 public:
  // Where PCRE2's search tries a match and the letter it looks ahead for, for the interpreter's walk (see
  // Attempt); no letter when the pattern has a first letter or is not tried place by place.
  struct Places {
    char last_letter = 0;                   // the case PCRE2 looks for first; 0 for none
    bool first_unit = false;                // every match starts with one code unit
    bool line_start = false;                // every match starts at the search's offset or after a line feed
    std::array<std::uint8_t, 32> starts{};  // the bytes a match may start with, one bit each
  };

 private:
  Places places_;
};

// The matches of one pattern in one subject, one at a time, in the order `all`
// gives them. The subject is looked at once for what the search needs (the
// pattern's form and the UTF-8 check) and the work bound holds for the whole
// walk, so stopping early costs nothing and walking to the end costs what
// `all` does. Searching the same subject with `find` in a loop repeats that
// look at every call. The subject must outlive the walk.
class Walk {
 public:
  Walk(const Pattern& pattern, std::string_view subject);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The next match; none at the end, and from a failed attempt on.
  std::optional<Match> next();
  // The same into `into`, whose storage a caller that keeps one match at a time reuses; false where `next` gives
  // none (`into` then holds what it held).
  bool next(Match& into);

 private:
  std::unique_ptr<Attempt> attempt_;
  std::string_view subject_;
  std::size_t from_ = 0;
};

// A process-wide pattern, compiled on first use under a one-time
// initialisation that other threads wait for, then shared read-only. Trivially
// destroyed: the compiled pattern is kept for the process (kit/process/lasting.h), so a
// call still searching as the process exits never meets it freed.
class Fixed {
 public:
  using Builder = std::string (*)();
  constexpr Fixed(const char* context, const char* pattern) : context_(context), pattern_(pattern) {}
  constexpr Fixed(const char* context, Builder build) : context_(context), build_(build) {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  const Pattern& get() const;
  const Pattern* operator->() const { return &get(); }
  const Pattern& operator*() const { return get(); }

 private:
  const char* context_;
  const char* pattern_ = nullptr;
  Builder build_ = nullptr;
  mutable std::once_flag once_;
  mutable const Pattern* compiled_ = nullptr;
};

// Tests only: with false, every search from then on runs in PCRE2's interpreter, as on a platform that allows no
// machine code. Not exported.
void set_machine_code_for_tests(bool on);
// Tests only: the steps charged by every search of the process so far.
std::uint64_t steps_spent_for_tests();

// `text` with every character that has a meaning in a pattern escaped.
std::string escape(std::string_view text);

}  // namespace vesk::kit::regex
