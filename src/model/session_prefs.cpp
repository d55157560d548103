#include "src/model/session_prefs.h"

#include "kit/json/json.h"

namespace kestrin {

std::string prefs_text(const SessionPrefs& prefs) {
  vesk::kit::json::Writer w;
  json_write_table(w, prefs);
  return w.take();
}

std::string prefs_body(const SessionPrefs& prefs) {
  vesk::kit::json::Writer w;
  json_write_sorted(w, prefs);
  return w.take();
}

std::optional<int32_t> name_number(std::string_view name) {
  std::string_view rest = name.starts_with("claude") ? name.substr(6) : name;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;  // stops before any overflow
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

namespace {

int group(std::string_view name, const std::optional<std::string>& new_session) {
  if (new_session && name == *new_session) return 0;
  if (name.starts_with("heal-")) return 3;
  if (name.starts_with("pasn-") || name == "vesk") return 2;
  return 1;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int64_t last_sent_of(const std::map<std::string, int64_t>& last_sent, const std::string& name) {
  auto it = last_sent.find(name);
  return it == last_sent.end() ? 0 : it->second;
}

}  // namespace

int compare_list_order(const SessionEntry& a, const SessionEntry& b, std::string_view sort_order,
                       const std::map<std::string, int64_t>& last_sent, const std::optional<std::string>& new_session) {
  const int ga = group(a.name, new_session), gb = group(b.name, new_session);
  if (ga != gb) return three_way(ga, gb);
  if (ga == 1) {
    if (sort_order == "recent") {
      // The larger time stamp comes first.
      if (int c = three_way(last_sent_of(last_sent, b.name), last_sent_of(last_sent, a.name))) return c;
    } else {
      const auto na = name_number(a.name), nb = name_number(b.name);
      if (na && !nb) return -1;
      if (!na && nb) return 1;
      if (na && nb && *na != *nb) return three_way(*na, *nb);
    }
  }
  // std::string compares bytes as unsigned, a prefix first.
  return three_way(a.created, b.created);
}

}  // namespace kestrin
