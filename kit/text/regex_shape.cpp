#include "kit/text/regex_shape.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace vesk::kit::regex {
namespace {

// How one item may repeat: the number of counts it allows ("?" two, "{2,5}" four, "{3}" one), the most of them
// and the index after the quantifier; none for an unbounded or unreadable one.
struct Repeat {
  std::uint64_t ways = 1;
  std::uint64_t most = 1;
  std::size_t next = 0;
};

// The end of a count of one to three digits (a longer count gives no bound).
std::optional<std::size_t> digits_end(std::string_view p, std::size_t at) {
  std::size_t end = at;
  while (end < p.size() && end - at < 4 && p[end] >= '0' && p[end] <= '9') ++end;
  if (end == at || end - at == 4) return std::nullopt;
  return end;
}

std::uint64_t number(std::string_view digits) {
  std::uint64_t n = 0;
  for (const char d : digits) n = n * 10 + static_cast<std::uint64_t>(d - '0');
  return n;
}

std::optional<Repeat> repeat_at(std::string_view p, std::size_t at, bool after_group) {
  Repeat r{1, 1, at};
  if (at >= p.size()) return r;
  if (p[at] == '?') {
    r = {2, 1, at + 1};
  } else if (p[at] == '{') {
    if (after_group) return std::nullopt;  // the group's own choices would repeat
    const auto low_end = digits_end(p, at + 1);
    if (!low_end || *low_end >= p.size()) return std::nullopt;
    const std::uint64_t low = number(p.substr(at + 1, *low_end - at - 1));
    if (p[*low_end] == '}') {
      r = {1, low, *low_end + 1};
    } else {
      if (p[*low_end] != ',') return std::nullopt;
      const auto high_end = digits_end(p, *low_end + 1);
      if (!high_end || *high_end >= p.size() || p[*high_end] != '}') return std::nullopt;
      const std::uint64_t high = number(p.substr(*low_end + 1, *high_end - *low_end - 1));
      if (high < low) return std::nullopt;
      r = {high - low + 1, high, *high_end + 1};
    }
  } else if (p[at] == '*' || p[at] == '+') {
    return std::nullopt;
  } else {
    return r;
  }
  if (r.next < p.size() && p[r.next] == '?') ++r.next;        // lazy
  if (r.next < p.size() && p[r.next] == '+') return std::nullopt;  // possessive: not read here
  return r;
}

// The index after an escape that matches one character or asserts something at one place, from the backslash at
// `at`; none for back-references, quoting and the other escapes whose work is not one step.
std::optional<std::size_t> simple_escape_end(std::string_view p, std::size_t at) {
  if (at + 1 >= p.size()) return std::nullopt;
  const unsigned char n = static_cast<unsigned char>(p[at + 1]);
  if (!std::isalnum(n)) return at + 2;  // a quoted character
  if (std::string_view("dDwWsShHvVbBtnrfeaAzZG").find(static_cast<char>(n)) != std::string_view::npos) return at + 2;
  if (n == 'x' || n == 'p' || n == 'P') {
    if (at + 2 < p.size() && p[at + 2] == '{') {
      const std::size_t close = p.find('}', at + 3);
      return close == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(close + 1);
    }
    std::size_t end = at + 2;
    if (n != 'x') {  // a one-letter property
      if (end >= p.size() || !std::isalpha(static_cast<unsigned char>(p[end]))) return std::nullopt;
      return end + 1;
    }
    while (end < p.size() && end - at - 2 < 2 && std::isxdigit(static_cast<unsigned char>(p[end]))) ++end;
    return end;
  }
  return std::nullopt;
}

// The index after a POSIX class name that opens at `at` inside a class ("[:alpha:]", and "[.x.]" or "[=x=]",
// which PCRE2 refuses); none when PCRE2 reads the "[" as a character: as it does, a "]" or another opening of the
// same kind before the closing ends the name, and "\]" or "\\" is stepped over.
std::optional<std::size_t> posix_name_end(std::string_view p, std::size_t at) {
  const char kind = p[at + 1];
  for (std::size_t i = at + 2; i + 1 < p.size(); ++i) {
    if (p[i] == '\\' && (p[i + 1] == ']' || p[i + 1] == '\\')) {
      ++i;
    } else if ((p[i] == '[' && p[i + 1] == kind) || p[i] == ']') {
      return std::nullopt;
    } else if (p[i] == kind && p[i + 1] == ']') {
      return i + 2;
    }
  }
  return std::nullopt;
}

// The index after the class that opens at `at`; none when it holds quoting or does not close.
std::optional<std::size_t> class_end(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    const char c = p[i];
    if (c == ']') return i + 1;
    if (c == '\\') {
      if (i + 1 >= p.size() || p[i + 1] == 'Q' || p[i + 1] == 'E') return std::nullopt;
      if (i + 2 < p.size() && p[i + 2] == '{' && std::string_view("xpPNo").find(p[i + 1]) != std::string_view::npos) {
        const std::size_t close = p.find('}', i + 3);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      } else if (p[i + 1] == 'c') {
        i += 3;  // a control character: "\c" takes the next character, even "\\" or "]"
      } else {
        i += 2;
      }
    } else if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      i = posix_name_end(p, i).value_or(i + 1);
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The index after a group's opening, from the "(" at `at`: plain and non-capturing groups and look-around; none
// for every other kind. `inline_flags` tells an option setting such as "(?i)", which opens nothing.
std::optional<std::size_t> group_open_end(std::string_view p, std::size_t at, bool& inline_flags) {
  inline_flags = false;
  if (at + 1 >= p.size() || p[at + 1] == '*') return std::nullopt;
  if (p[at + 1] != '?') return at + 1;
  const std::string_view rest = p.substr(at + 2);
  if (rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!")) return at + 3;
  if (rest.starts_with("<=") || rest.starts_with("<!")) return at + 4;
  std::size_t i = 0;
  while (i < rest.size() && std::string_view("ims-").find(rest[i]) != std::string_view::npos) ++i;
  if (i == 0 || i >= rest.size()) return std::nullopt;
  if (rest[i] == ':') return at + 2 + i + 1;
  if (rest[i] != ')') return std::nullopt;
  inline_flags = true;
  return at + 2 + i + 1;
}

// One group being read, or the whole pattern: the longest of its finished alternatives and the items of the one
// being read.
struct Group {
  std::uint64_t alternatives = 1;
  std::uint64_t longest = 0;
  std::uint64_t current = 0;
  std::uint64_t items() const { return std::max(longest, current); }
};

// The index after the character at `at` (a UTF-8 sequence is one character).
std::size_t character_end(std::string_view p, std::size_t at) {
  std::size_t end = at + 1;
  while (end < p.size() && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) ++end;
  return end;
}

// Whether the character at `at` is escaped: an odd run of backslashes before it.
bool escaped(std::string_view p, std::size_t at) {
  std::size_t backslashes = 0;
  while (backslashes < at && p[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

}  // namespace

std::uint64_t counted_repeat(std::string_view item) {
  if (!item.empty() && (item.back() == '?' || item.back() == '+')) item.remove_suffix(1);
  if (item.size() < 4 || item.back() != '}') return 0;
  const std::size_t open = item.rfind('{');
  if (open == std::string_view::npos || open == 0 || escaped(item, open)) return 0;
  if (item.front() == '(' || item.front() == ')') return 0;  // a group: counted at every pass inside
  // "\x{41}", "\o{101}", "\N{U+41}", "\g{1}", "\k{name}": the braces belong to the escape.
  if (open >= 2 && item[open - 2] == '\\' && !escaped(item, open - 2) &&
      std::string_view("xoNgkpP").find(item[open - 1]) != std::string_view::npos)
    return 0;
  // Counts of up to five digits, as PCRE2 reads them (at most 65535).
  const auto count_end = [&](std::size_t at) {
    std::size_t end = at;
    while (end < item.size() && end - at < 6 && item[end] >= '0' && item[end] <= '9') ++end;
    return end == at || end - at > 5 ? std::string_view::npos : end;
  };
  const std::size_t low_end = count_end(open + 1);
  if (low_end == std::string_view::npos) return 0;
  const std::uint64_t low = number(item.substr(open + 1, low_end - open - 1));
  if (low_end + 1 == item.size()) return low;  // "{n}"
  if (item[low_end] != ',') return 0;
  if (low_end + 2 == item.size()) return low;  // "{n,}"
  const std::size_t high_end = count_end(low_end + 1);
  if (high_end == std::string_view::npos || high_end + 1 != item.size()) return 0;
  return number(item.substr(low_end + 1, high_end - low_end - 1));
}

std::optional<std::uint64_t> work_per_start(std::string_view p, std::uint64_t limit) {
  std::uint64_t ways = 1;
  std::vector<Group> groups(1);
  const auto times = [&](std::uint64_t more) {
    ways = more > limit ? limit + 1 : std::min(ways * more, limit + 1);
    return ways <= limit;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    std::optional<std::size_t> atom_end;
    std::uint64_t atom_items = 1;
    bool after_group = false;
    if (c == '\\') {
      atom_end = simple_escape_end(p, i);
    } else if (c == '[') {
      atom_end = class_end(p, i);
    } else if (c == '(') {
      bool inline_flags = false;
      const auto open_end = group_open_end(p, i, inline_flags);
      if (!open_end) return std::nullopt;
      if (!inline_flags) groups.emplace_back();
      i = *open_end;
      continue;
    } else if (c == ')') {
      if (groups.size() < 2 || !times(groups.back().alternatives)) return std::nullopt;
      atom_items = groups.back().items();
      groups.pop_back();
      atom_end = i + 1;
      after_group = true;
    } else if (c == '|') {
      Group& group = groups.back();
      ++group.alternatives;
      group.longest = group.items();
      group.current = 0;
      ++i;
      continue;
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      return std::nullopt;  // an unbounded repetition, or a brace read as a literal
    } else {
      atom_end = character_end(p, i);
    }
    if (!atom_end) return std::nullopt;
    const auto repeat = repeat_at(p, *atom_end, after_group);
    if (!repeat || !times(repeat->ways)) return std::nullopt;
    groups.back().current += atom_items * repeat->most;
    i = repeat->next;
  }
  if (groups.size() != 1 || !times(groups.back().alternatives)) return std::nullopt;
  const std::uint64_t work = ways * std::max<std::uint64_t>(groups.back().items(), 1);
  if (work > limit) return std::nullopt;
  return work;
}

}  // namespace vesk::kit::regex
