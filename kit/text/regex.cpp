#define PCRE2_CODE_UNIT_WIDTH 8
#include "kit/text/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace vesk::kit::regex {
namespace {

// Work allowed for one search or one scan: kStepsPerByte engine steps per byte
// of the subject plus kBaseSteps. A step is one pass through a pattern item
// (counted by an automatic callout), so the bound holds across start
// positions, which the engine's own match limit does not.
constexpr std::uint64_t kStepsPerByte = 32;
constexpr std::uint64_t kBaseSteps = 4096;
// Nested backtracking frames and KiB of frame memory per attempt.
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// The Unicode White_Space property as class members.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

struct CompileContext {
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  CompileContext() {
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  }
  ~CompileContext() { pcre2_compile_context_free(ctx); }
};

int count_step(pcre2_callout_block*, void* steps_left) {
  auto& left = *static_cast<std::uint64_t*>(steps_left);
  if (left == 0) return PCRE2_ERROR_CALLOUT;
  --left;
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

}  // namespace

// What one search or scan needs of its own: match data and a step budget.
class Attempt {
 public:
  Attempt(const pcre2_code* code, std::uint32_t groups, std::string_view subject)
      : code_(code),
        groups_(groups),
        subject_(subject),
        data_(pcre2_match_data_create_from_pattern(code, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        steps_left_(kStepsPerByte * subject.size() + kBaseSteps) {
    if (!data_ || !context_) {
      release();
      throw std::bad_alloc();
    }
    pcre2_set_depth_limit(context_, kDepthLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKiB);
    pcre2_set_callout(context_, count_step, &steps_left_);
  }
  ~Attempt() { release(); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  Outcome find(std::size_t from, Match& out) {
    if (from > subject_.size()) return Outcome::NoMatch;
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject_.empty() ? "" : subject_.data());
    // The first search checks that the subject is UTF-8 (a pass over all of it);
    // later ones need not.
    const int rc = pcre2_match(code_, bytes, subject_.size(), from,
                               checked_ ? PCRE2_NO_UTF_CHECK : 0, data_, context_);
    if (rc == PCRE2_ERROR_NOMATCH) {
      checked_ = true;
      return Outcome::NoMatch;
    }
    if (rc < 0) return Outcome::Failed;
    checked_ = true;
    return read(out);
  }

 private:
  Outcome read(Match& out) const {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
    std::vector<std::optional<Span>> spans(groups_ + 1);
    for (std::uint32_t g = 0; g <= groups_; ++g) {
      const PCRE2_SIZE start = ovector[2 * g];
      const PCRE2_SIZE end = ovector[2 * g + 1];
      if (start != PCRE2_UNSET && end != PCRE2_UNSET && start <= end) spans[g] = Span{start, end};
    }
    if (!spans[0]) return Outcome::Failed;  // "\K" inside a look-ahead; never written here
    out = Match(subject_, std::move(spans));
    return Outcome::Match;
  }

  void release() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
  }

  const pcre2_code* code_;
  std::uint32_t groups_;
  std::string_view subject_;
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  std::uint64_t steps_left_;
  bool checked_ = false;
};

bool Match::took_part(std::size_t group) const {
  return group < groups_.size() && groups_[group].has_value();
}

std::string_view Match::group(std::size_t group) const {
  if (!took_part(group)) return {};
  const Span s = *groups_[group];
  return subject_.substr(s.start, s.end - s.start);
}

Span Match::span(std::size_t group) const {
  return took_part(group) ? *groups_[group] : Span{};
}

namespace {

std::shared_ptr<const pcre2_real_code_8> compile_code(const std::string& text,
                                                      std::string_view pattern,
                                                      std::string_view context) {
  static const CompileContext compile_context;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_AUTO_CALLOUT, &error, &offset,
      compile_context.ctx);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw compile_error(context, pattern,
                        std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                            std::to_string(offset));
  }
  return {code, [](const pcre2_real_code_8* c) { pcre2_code_free(const_cast<pcre2_code*>(c)); }};
}

bool has_mongolian_vowel_separator(std::string_view subject) {
  return subject.find("\xE1\xA0\x8E") != std::string_view::npos;
}

}  // namespace

Pattern Pattern::compile(std::string_view pattern, std::string_view context) {
  const std::string text(pattern);
  const std::string strict = with_white_space(pattern, context);
  Pattern p;
  p.code_ = compile_code(text, pattern, context);
  p.strict_code_ = strict == text ? p.code_ : compile_code(strict, pattern, context);
  pcre2_pattern_info(p.code_.get(), PCRE2_INFO_CAPTURECOUNT, &p.groups_);
  return p;
}

const pcre2_real_code_8* Pattern::code_for(std::string_view subject) const {
  return (has_mongolian_vowel_separator(subject) ? strict_code_ : code_).get();
}

Outcome Pattern::find(std::string_view subject, std::size_t from, Match& out) const {
  return Attempt(code_for(subject), groups_, subject).find(from, out);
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
    : attempt_(std::make_unique<Attempt>(pattern.code_for(subject), pattern.groups_, subject)), subject_(subject) {}

Walk::~Walk() = default;

std::optional<Match> Walk::next() {
  Match m;
  if (from_ > subject_.size() || attempt_->find(from_, m) != Outcome::Match) {
    from_ = subject_.size() + 1;
    return std::nullopt;
  }
  from_ = m.end() > m.start() ? m.end() : next_char(subject_, m.end());
  return m;
}

const Pattern& Fixed::get() const {
  std::call_once(once_, [this] {
    compiled_ = Pattern::compile(build_ ? build_() : std::string(pattern_), context_);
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
