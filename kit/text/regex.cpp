#define PCRE2_CODE_UNIT_WIDTH 8
#include "kit/text/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kit/process/lasting.h"
#include "kit/text/regex_shape.h"
#include "kit/text/utf8.h"

namespace vesk::kit::regex {
namespace {

// Work allowed for one search or one scan: kStepsPerByte engine steps per byte
// of the subject plus kBaseSteps. A step is one pass through a pattern item
// (counted by an automatic callout), and one more for each character the
// search moved over since the last pass, so an item that repeats over many
// characters at once ("\\w{999}", "[^>]*") counts them. The bound holds across
// start positions, which the engine's own match limit does not.
constexpr std::uint64_t kStepsPerByte = 32;
constexpr std::uint64_t kBaseSteps = 4096;
// Nested backtracking frames and KiB of frame memory per attempt.
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// The Unicode White_Space property as class members.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// A pattern whose tries at one place pass at most this many items in all (its ways through its choices times its
// longest try) is searched without the step count: a place then costs at most 16 places' share of the budget.
constexpr std::uint64_t kQuickWork = 16 * kStepsPerByte;

// Cleared only by tests, to search as a platform that forbids machine code does.
std::atomic<bool> machine_code{true};

struct CompileContext {
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  CompileContext() {
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  }
  ~CompileContext() { pcre2_compile_context_free(ctx); }
};

// What a search may still spend, and where its last step was.
struct Budget {
  std::uint64_t steps_left = 0;
  std::size_t at = 0;
  const std::vector<std::uint32_t>* charges =
      nullptr;              // what an item costs before it runs, by its place in the pattern
  std::uint64_t spent = 0;  // steps charged in all, for tests
};

// Steps charged for every search, for tests.
std::atomic<std::uint64_t> steps_spent{0};

int count_step(pcre2_callout_block* block, void* data) {
  auto& budget = *static_cast<Budget*>(data);
  const std::size_t at = block->current_position;
  std::uint64_t steps = 1 + (at > budget.at ? at - budget.at : budget.at - at);
  if (block->pattern_position < budget.charges->size()) steps += (*budget.charges)[block->pattern_position];
  budget.spent += steps;
  budget.at = at;
  if (budget.steps_left < steps) {
    budget.steps_left = 0;
    return PCRE2_ERROR_CALLOUT;
  }
  budget.steps_left -= steps;
  return 0;
}

std::runtime_error compile_error(std::string_view context, std::string_view pattern,
                                 std::string_view why) {
  return std::runtime_error(std::string(context) + ": " + std::string(why) + " in " +
                            std::string(pattern));
}

// Rewrites "\s" and "\S" so that they mean exactly the White_Space property.
// PCRE2's own "\s" also takes U+180E, which left White_Space in Unicode 6.3;
// the rewritten form is slower, so it only runs on subjects holding U+180E.
std::string with_white_space(std::string_view pattern, std::string_view context) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[++i];
      if (n == 's') {
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (n == 'S') {
        if (in_class) throw compile_error(context, pattern, "\\S inside a class");
        out += "[^" + std::string(kWhiteSpace) + "]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const auto close = pattern.find(":]", i + 2);
      if (close == std::string_view::npos) continue;
      out.append(pattern.substr(i + 1, close + 1 - i));
      i = close + 1;
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

std::size_t next_char(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size() + 1;
  std::size_t next = at + 1;
  while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
  return next;
}

// The limits of a search without the step count, shared read-only by every thread (no callout, no stack of its
// own: the machine code runs on the thread's stack).
struct QuickContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  QuickContext() {
    if (!ctx) throw std::bad_alloc();
    pcre2_set_depth_limit(ctx, kDepthLimit);
    pcre2_set_heap_limit(ctx, kHeapLimitKiB);
  }
  ~QuickContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* quick_context() {
  static const QuickContext* const context = make_lasting<QuickContext>();
  return context->ctx;
}

bool has_mongolian_vowel_separator(std::string_view subject) {
  return subject.find("\xE1\xA0\x8E") != std::string_view::npos;
}

// Machine code, when the platform made it and it is in use; a search goes to PCRE2's interpreter otherwise.
bool runs_as_machine_code(const pcre2_code* code) {
  std::size_t size = 0;
  return code && machine_code.load(std::memory_order_relaxed) &&
         pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

char other_case(char letter) { return static_cast<char>(letter ^ 0x20); }

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_ascii_letter(std::uint32_t unit) { return (unit | 0x20) >= 'a' && (unit | 0x20) <= 'z'; }

}  // namespace

// What one search or scan needs of its own: match data and a step budget.
class Attempt {
 public:
  // The subject is searched for U+180E only when the pattern has a form apart for it.
  Attempt(const Pattern& pattern, std::string_view subject)
      : Attempt(pattern, pattern.strict_code_ != pattern.code_ && has_mongolian_vowel_separator(subject), subject) {}
  Attempt(const Pattern& pattern, bool strict, std::string_view subject)
      : code_((strict ? pattern.strict_code_ : pattern.code_).get()),
        quick_((strict ? pattern.strict_quick_ : pattern.quick_).get()),
        code_jit_(runs_as_machine_code(code_)),
        quick_jit_(runs_as_machine_code(quick_)),
        first_letter_(pattern.first_letter_),
        places_(pattern.places_),
        groups_(pattern.groups_),
        subject_(subject),
        data_(pcre2_match_data_create_from_pattern(code_, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        budget_{kStepsPerByte * subject.size() + kBaseSteps, 0,
                (strict ? pattern.strict_charges_ : pattern.charges_).get()} {
    if (!data_ || !context_) {
      release();
      throw std::bad_alloc();
    }
    ovector_ = pcre2_get_ovector_pointer(data_);
    pcre2_set_depth_limit(context_, kDepthLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKiB);
    pcre2_set_callout(context_, count_step, &budget_);
  }
  ~Attempt() {
    steps_spent.fetch_add(budget_.spent, std::memory_order_relaxed);
    release();
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  Outcome find(std::size_t from, Match& out) {
    if (from > subject_.size()) return Outcome::NoMatch;
    // The whole subject is checked once, whatever the offset: the engine's own check of a search that starts
    // further in looks back only as far as its look-behind figure, which "\b" inside a look-behind passes.
    if (!utf_) utf_ = utf8::is_valid(subject_);
    if (!*utf_) return Outcome::Failed;
    // Inside a character: the engine, told the subject is checked, would read it as a character's start.
    if (from < subject_.size() && is_continuation(subject_[from])) return Outcome::Failed;
    if (quick_) {
      const int rc = quick_jit_ ? jit(quick_, from, quick_context_) : interpret(quick_, from, quick_context_);
      if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
      if (rc > 0) return read(out);
      // Beyond a limit: the counted search gives the outcome.
    }
    const int rc = counted(from);
    if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
    if (rc < 0) return Outcome::Failed;
    return read(out);
  }

 private:
  PCRE2_SPTR bytes() const { return reinterpret_cast<PCRE2_SPTR>(subject_.empty() ? "" : subject_.data()); }

  int jit(const pcre2_code* code, std::size_t from, pcre2_match_context* context) const {
    return pcre2_jit_match(code, bytes(), subject_.size(), from, 0, data_, context);
  }

  // The machine code calls the step count too. A search deeper than the machine code's stack on the thread (the
  // 32 KiB PCRE2 takes there) runs again in the interpreter, with the budget it started with, whose limits then
  // give the outcome: so both engines answer alike however deep a search goes.
  int counted(std::size_t from) {
    budget_.at = from;
    const Budget start = budget_;
    if (code_jit_) {
      const int rc = jit(code_, from, context_);
      if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
      budget_ = start;
    }
    return interpret(code_, from, context_);
  }

  // The interpreter looks for a first letter of either case with one memchr per case from the search's offset,
  // so a walk whose subject lacks one case would scan to the end at every search. Where the pattern starts with
  // a letter, the walk keeps each case's next place and tries only there. It looks for a required last letter
  // of either case the same way, and again each time its start passes the place it found (for the case it
  // records, to the end): however near that letter is where the search begins, it may lie far from a place the
  // search moves on to. So where the pattern must hold one, the walk keeps each case's next place too and tries
  // the places a match may start at one by one: a search past both is no match.
  int interpret(const pcre2_code* code, std::size_t from, pcre2_match_context* context) {
    constexpr std::uint32_t kChecked = PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK;
    const auto anchored_at = [&](std::size_t at) {
      return pcre2_match(code, bytes(), subject_.size(), at, kChecked | PCRE2_ANCHORED, data_, context);
    };
    if (first_letter_) {
      for (std::size_t at = next_start(from); at < subject_.size(); at = next_start(at + 1)) {
        const int rc = anchored_at(at);
        if (rc != PCRE2_ERROR_NOMATCH) return rc;
      }
      return PCRE2_ERROR_NOMATCH;
    }
    if (places_.last_letter) {
      const std::size_t skip = places_.first_unit ? 1 : 0;
      for (std::size_t at = from; at < subject_.size(); at = next_place(at)) {
        if (!last_letter_from(at + skip)) return PCRE2_ERROR_NOMATCH;
        if (!may_start(at)) continue;
        const int rc = anchored_at(at);
        if (rc != PCRE2_ERROR_NOMATCH) return rc;
      }
      return PCRE2_ERROR_NOMATCH;
    }
    return pcre2_match(code, bytes(), subject_.size(), from, kChecked, data_, context);
  }

  // The first place at or after `from` that holds the first letter in either case; the end when none does.
  std::size_t next_start(std::size_t from) {
    const char cases[2] = {first_letter_, other_case(first_letter_)};
    return next_of(cases, next_letter_, from);
  }

  // The nearer of the next places of two letters at or after `from`, each kept until passed; the end for none.
  std::size_t next_of(const char (&cases)[2], std::optional<std::size_t> (&kept)[2], std::size_t from) const {
    for (int k = 0; k < 2; ++k) {
      if (kept[k] && *kept[k] >= from) continue;
      const std::size_t at = from >= subject_.size() ? std::string_view::npos : subject_.find(cases[k], from);
      kept[k] = at == std::string_view::npos ? subject_.size() : at;
    }
    return std::min(*kept[0], *kept[1]);
  }

  // Whether the required last letter, in either case, is at or after `from`.
  bool last_letter_from(std::size_t from) {
    const char cases[2] = {places_.last_letter, other_case(places_.last_letter)};
    return next_of(cases, next_last_, from) < subject_.size();
  }

  // Whether a match may start at `at`, as PCRE2's search would try it.
  bool may_start(std::size_t at) const {
    const auto byte = static_cast<unsigned char>(subject_[at]);
    return places_.starts[byte / 8] & (1u << (byte % 8));
  }

  // The place after `at` that PCRE2's search would try next: the next character, or after the next line feed
  // where every match starts a line.
  std::size_t next_place(std::size_t at) const {
    if (places_.line_start) {
      const std::size_t feed = subject_.find('\n', at);
      return feed == std::string_view::npos ? subject_.size() : feed + 1;
    }
    return next_char(subject_, at);
  }

  // Fills `out` in place, so a walk that hands the same match back keeps its storage.
  Outcome read(Match& out) const {
    const auto took_part = [&](std::uint32_t g) {
      return ovector_[2 * g + 1] != PCRE2_UNSET && ovector_[2 * g] <= ovector_[2 * g + 1];
    };
    if (!took_part(0)) return Outcome::Failed;  // "\K" inside a look-ahead; never written here
    out.subject_ = subject_;
    auto& spans = out.groups_;
    if (spans.size() != groups_ + 1) spans.resize(groups_ + 1);
    for (std::uint32_t g = 0; g <= groups_; ++g) {
      spans[g] = took_part(g) ? std::optional<Span>(Span{ovector_[2 * g], ovector_[2 * g + 1]}) : std::nullopt;
    }
    return Outcome::Match;
  }

  void release() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
  }

  const pcre2_code* code_;
  const pcre2_code* quick_;  // none unless the pattern needs no step count
  bool code_jit_;
  bool quick_jit_;
  char first_letter_;  // lower case; 0 unless every match starts with this letter in one case or the other
  const Pattern::Places places_;
  std::uint32_t groups_;
  std::string_view subject_;
  pcre2_match_data* data_;
  const PCRE2_SIZE* ovector_ = nullptr;
  pcre2_match_context* context_;
  pcre2_match_context* quick_context_ = quick_context();
  Budget budget_;
  std::optional<bool> utf_;  // whether the subject is UTF-8, once looked at
  std::optional<std::size_t> next_letter_[2];
  std::optional<std::size_t> next_last_[2];  // the last letter as recorded, then in its other case
};

namespace {

constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

std::shared_ptr<const pcre2_real_code_8> compile_code(const std::string& text, std::uint32_t options,
                                                      std::string_view pattern, std::string_view context) {
  static const CompileContext* const compile_context = make_lasting<CompileContext>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error,
                                   &offset, compile_context->ctx);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw compile_error(context, pattern,
                        std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                            std::to_string(offset));
  }
  return {code, [](const pcre2_real_code_8* c) { pcre2_code_free(const_cast<pcre2_code*>(c)); }};
}

// Compiled to machine code as well where the platform allows; the interpreter serves otherwise. With the step
// count, the machine code calls it as the interpreter does.
std::shared_ptr<const pcre2_real_code_8> compile_both(const std::string& text, std::uint32_t options,
                                                      std::string_view pattern, std::string_view context) {
  auto code = compile_code(text, options, pattern, context);
  pcre2_jit_compile(const_cast<pcre2_code*>(code.get()), PCRE2_JIT_COMPLETE);
  return code;
}

// Whether trying the pattern at each place on its own finds what one search finds: not where the pattern is
// anchored ("\G" names the search's offset) or holds a backtracking verb, which may end the whole search.
bool tried_place_by_place(const pcre2_code* code, std::string_view pattern) {
  std::uint32_t options = 0;
  pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options);
  if (options & (PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE)) return false;
  if (pattern.starts_with("(*NO_JIT)")) pattern.remove_prefix(9);
  return pattern.find("(*") == std::string_view::npos && pattern.find("\\G") == std::string_view::npos;
}

// The letter, in lower case, that every match starts with in one case or the other; 0 for none.
char first_letter(const pcre2_code* code, std::string_view pattern) {
  std::uint32_t type = 0;
  std::uint32_t unit = 0;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type);
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
  const std::uint32_t lower = unit | 0x20;
  if (type != 1 || lower < 'a' || lower > 'z' || !tried_place_by_place(code, pattern)) return 0;
  return static_cast<char>(lower);
}

// Where PCRE2's search tries a match of `code` and the letter it looks for ahead of it, as the pattern records them.
Pattern::Places places_of(const pcre2_code* code) {
  Pattern::Places places;
  std::uint32_t type = 0, unit = 0;
  pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &type);
  pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit);
  if (type == 1 && is_ascii_letter(unit)) places.last_letter = static_cast<char>(unit);
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type);
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
  const std::uint8_t* bitmap = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap);
  const auto allow = [&](std::uint32_t byte) {
    places.starts[byte / 8] |= static_cast<std::uint8_t>(1u << (byte % 8));
  };
  if (type == 1 && unit < 0x80) {
    places.first_unit = true;
    allow(unit);
    if (is_ascii_letter(unit)) allow(unit ^ 0x20);
  } else if (type == 0 && bitmap) {
    std::copy(bitmap, bitmap + places.starts.size(), places.starts.begin());
  } else {
    places.line_start = type == 2;
    places.starts.fill(0xFF);
  }
  return places;
}

// Places that hold for each of the forms a search may run: a place any of them tries, a rule all of them keep.
Pattern::Places merged(const std::vector<const pcre2_code*>& codes, std::string_view pattern) {
  if (!tried_place_by_place(codes.front(), pattern)) return {};
  Pattern::Places all = places_of(codes.front());
  for (const pcre2_code* code : codes) {
    const Pattern::Places one = places_of(code);
    if (one.last_letter != all.last_letter) return {};
    all.first_unit = all.first_unit && one.first_unit;
    all.line_start = all.line_start && one.line_start;
    for (std::size_t i = 0; i < all.starts.size(); ++i) all.starts[i] |= one.starts[i];
  }
  if (all.line_start) all.starts.fill(0xFF);
  return all;
}

// The steps an item of `text` costs before it runs, by its place: a character, class or escape repeated by a count
// ("{n}", "{n,m}", "{n,}") reads up to that many characters at once and may fail inside its run, where no step is
// counted, so it is charged its largest count first ("{n,}" its least: past it the run succeeds, and the next step
// counts what it read). A repeated group is counted inside, at every pass.
std::shared_ptr<const std::vector<std::uint32_t>> charges_of(const pcre2_code* code, std::string_view text) {
  struct Reading {
    std::string_view text;
    std::vector<std::uint32_t> charges;
    bool unbounded = false;
  } reading{text, {}};
  pcre2_callout_enumerate(
      code,
      [](pcre2_callout_enumerate_block* block, void* data) {
        auto& r = *static_cast<Reading*>(data);
        const std::string_view item = r.text.substr(block->pattern_position, block->next_item_length);
        const std::uint64_t charge = counted_repeat(item);
        if (charge == 0) return 0;
        // One cluster has no bound on its length: a counted run of them may read the rest of the subject and fail
        // inside, where no step is counted, at every place.
        if (item.starts_with("\\X")) {
          r.unbounded = true;
          return 1;
        }
        if (r.charges.empty()) r.charges.resize(r.text.size() + 1);
        r.charges[block->pattern_position] = static_cast<std::uint32_t>(std::min<std::uint64_t>(charge, 1u << 30));
        return 0;
      },
      &reading);
  if (reading.unbounded) throw std::invalid_argument("\\X repeated by a count");
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(reading.charges));
}

}  // namespace

Pattern Pattern::compile(std::string_view pattern, std::string_view context) {
  const std::string text(pattern);
  const std::string strict = with_white_space(pattern, context);
  constexpr std::uint32_t kCounted = kOptions | PCRE2_AUTO_CALLOUT;
  Pattern p;
  p.code_ = compile_both(text, kCounted, pattern, context);
  p.strict_code_ = strict == text ? p.code_ : compile_both(strict, kCounted, pattern, context);
  if (work_per_start(pattern, kQuickWork)) {
    p.quick_ = compile_both(text, kOptions, pattern, context);
    p.strict_quick_ = strict == text ? p.quick_ : compile_both(strict, kOptions, pattern, context);
  }
  pcre2_pattern_info(p.code_.get(), PCRE2_INFO_CAPTURECOUNT, &p.groups_);
  try {
    p.charges_ = charges_of(p.code_.get(), text);
    p.strict_charges_ = strict == text ? p.charges_ : charges_of(p.strict_code_.get(), strict);
  } catch (const std::invalid_argument& e) {
    throw compile_error(context, pattern, e.what());
  }
  // The White_Space form differs only in "\s" and "\S", which never give a first letter.
  p.first_letter_ = first_letter(p.code_.get(), pattern);
  if (!p.first_letter_) {
    std::vector<const pcre2_code*> forms{p.code_.get(), p.strict_code_.get()};
    if (p.quick_) forms.insert(forms.end(), {p.quick_.get(), p.strict_quick_.get()});
    p.places_ = merged(forms, pattern);
  }
  return p;
}

void set_machine_code_for_tests(bool on) { machine_code.store(on, std::memory_order_relaxed); }

std::uint64_t steps_spent_for_tests() { return steps_spent.load(std::memory_order_relaxed); }

Outcome Pattern::find(std::string_view subject, std::size_t from, Match& out) const {
  return Attempt(*this, subject).find(from, out);
}

Outcome Pattern::test(std::string_view subject) const {
  Match ignored;
  return find(subject, 0, ignored);
}

std::optional<Match> Pattern::caps(std::string_view subject) const {
  Match m;
  if (find(subject, 0, m) != Outcome::Match) return std::nullopt;
  return m;
}

std::vector<Match> Pattern::all(std::string_view subject) const {
  std::vector<Match> found;
  Walk walk(*this, subject);
  while (std::optional<Match> m = walk.next()) found.push_back(*std::move(m));
  return found;
}

Walk::Walk(const Pattern& pattern, std::string_view subject)
    : attempt_(std::make_unique<Attempt>(pattern, subject)), subject_(subject) {}

Walk::~Walk() = default;

std::optional<Match> Walk::next() {
  Match m;
  if (!next(m)) return std::nullopt;
  return m;
}

bool Walk::next(Match& into) {
  if (from_ > subject_.size() || attempt_->find(from_, into) != Outcome::Match) {
    from_ = subject_.size() + 1;
    return false;
  }
  from_ = into.end() > into.start() ? into.end() : next_char(subject_, into.end());
  return true;
}

static_assert(std::is_trivially_destructible_v<Fixed>);

const Pattern& Fixed::get() const {
  std::call_once(once_, [this] {
    compiled_ = make_lasting<Pattern>(Pattern::compile(build_ ? build_() : std::string(pattern_), context_));
  });
  return *compiled_;
}

std::string escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vesk::kit::regex
