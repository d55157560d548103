// Reading a 1,000-item agenda card (each item read twice: as a plain value, then as a record) and a 150-note feed
// whose notes carry calendar cards (each card read the same way), beside nlohmann's parse of the same texts.
// Finding the agenda links of a text of 64,000 copies of one link (1.66 MB, as a peer's note or message may
// hold), beside a plain scan of the same text that finds the same links by hand, beside one scan of the same text
// for every match of the same pattern, and beside one walk over those matches. Finding the brand word marks of
// "vesk " repeated to 1 and 2 MiB (every search of the walk ends at a mark), as machine code and in the
// interpreter, beside a scan of the same text that finds the same marks by hand; and the walk of the maker's
// pattern alone, beside the same scan counting them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/json.h"
#include "kit/text/regex.h"
#include "kit/text/unicode.h"
#include "kit/text/wordmarks.h"
#include "src/notify/agenda.h"
#include "src/notify/notifications.h"

namespace {

std::string agenda_text(int items) {
  std::string text = R"({"card":"agenda","range":{"view":"month","label":"October 2026","tz":"Europe/London",)"
                     R"("from":"2026-10-01T00:00:00+01:00","to":"2026-11-01T00:00:00Z","from_ms":1759273200000,)"
                     R"("to_ms":1761955200000,"date":"2026-10-19"},"switch":{"week":{"view":"week","date":"2026-10-19"}},)"
                     R"("count":)" + std::to_string(items) + R"(,"summary":"Many in October 2026.","days":[)";
  const int per_day = items / 31 + 1;
  for (int day = 0, left = items; day < 31; ++day) {
    if (day) text += ',';
    text += R"({"date":"2026-10-)" + std::to_string(10 + day % 20) + R"(","label":"Day","today":false,"items":[)";
    for (int i = 0; i < per_day && left > 0; ++i, --left) {
      if (i) text += ',';
      const std::string n = std::to_string(left);
      text += R"({"item_id":"item-)" + n + R"(","occurrence":"2026-10-19T09:00:00Z","kind":"reminder","title":"Call )" +
              n + R"(","body":"Ring the supplier about the invoice \u2014 ask for the revised total.",)"
              R"("location":"The Office","starts_at":"2026-10-19T09:00:00Z","ends_at":null,"starts_ms":1760864400000,)"
              R"("ends_ms":1760868000000,"starts_local":"Mon 19 Oct 2026 10:00 BST","day":"2026-10-19",)"
              R"("time_label":"10:00","all_day":false,"recurring":true,"moved":false,"past":false,)"
              R"("relative":"in 2h 5m","status":"pending","has_session_launch":true})";
    }
    text += "]}";
  }
  return text + "]}";
}

std::string notes_text(int notes) {
  std::string text = R"({"notifications":[)";
  for (int i = 0; i < notes; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"id":"note-)" + n + R"(","source":"rozidar-run","title":"Reminder )" + n +
            R"(","body":"The reminder fired.\n\nOpen it to move it.","level":"info","link":null,"session":null,)"
            R"("task":null,"at_ms":1760900000000,"created_ms":1760890000000,"read":false,"calendar":{"id":"cal-)" + n +
            R"(","kind":"reminder","title":"Call","body":"","card":"event","starts_at":"2026-10-19T13:00:00Z",)"
            R"("starts_ms":1760878800000,"starts_local":"Mon 19 Oct 2026 14:00 BST","remind_at":"2026-10-19T13:00:00Z",)"
            R"("remind_ms":1760878800000,"remind_local":"Mon 19 Oct 2026 14:00 BST","relative":"12 min ago",)"
            R"("recur":null,"location":null,"all_day":false,"status":"fired","has_session_launch":true,)"
            R"("launch":{"context":"ctx","prompt":"Call the supplier","cwd":"/srv/work","system":null,"refs":null,)"
            R"("session":null},"live_session":null}})";
  }
  return text + R"(],"unread":)" + std::to_string(notes) + "}";
}

void BM_AgendaRead(benchmark::State& state) {
  const std::string text = agenda_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::json::from_text<kestrin::AgendaCard>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AgendaNlohmannParse(benchmark::State& state) {
  const std::string text = agenda_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NotesRead(benchmark::State& state) {
  const std::string text = notes_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::json::from_text<kestrin::NotesResponse>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NotesNlohmannParse(benchmark::State& state) {
  const std::string text = notes_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string repeated_links(int links) {
  std::string text;
  for (int i = 0; i < links; ++i) text += "zizizirirav://agenda/today";
  return text;
}

void BM_AgendaLinksRepeated(benchmark::State& state) {
  const std::string text = repeated_links(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::agenda::agenda_links(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The yardstick: the same job done by hand. Each occurrence of the scheme (the next one searched from the end of
// the last link), the first view word after it, a date of Unicode decimal digits when "/" follows, and the first
// three distinct links.
std::size_t digit_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (byte(at) < 0x80) return text[at] >= '0' && text[at] <= '9' ? at + 1 : 0;
  const std::size_t len = byte(at) >= 0xF0 ? 4 : byte(at) >= 0xE0 ? 3 : 2;
  if (at + len > text.size()) return 0;
  char32_t c = byte(at) & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(at + k) & 0x3F);
  return vesk::kit::unicode::is_decimal_digit(c) ? at + len : 0;
}

// The end of "/dddd-dd-dd" at `at`, or 0.
std::size_t date_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '/') return 0;
  std::size_t i = at + 1;
  for (const int run : {4, 2, 2}) {
    if (run != 4) {
      if (i >= text.size() || text[i] != '-') return 0;
      ++i;
    }
    for (int k = 0; k < run; ++k)
      if (!(i = digit_end(text, i))) return 0;
  }
  return i;
}

std::vector<kestrin::AgendaLink> plain_links(std::string_view text) {
  constexpr std::string_view scheme = "zizizirirav://agenda/";
  constexpr std::string_view views[] = {"today", "week", "month", "upcoming"};
  std::vector<kestrin::AgendaLink> links;
  std::size_t at = text.find(scheme);
  while (at != std::string_view::npos && links.size() < 3) {
    const std::size_t view_at = at + scheme.size();
    const std::string_view rest = text.substr(view_at);
    const std::string_view* view = std::find_if(std::begin(views), std::end(views),
                                                [&](std::string_view v) { return rest.starts_with(v); });
    if (view == std::end(views)) {
      at = text.find(scheme, at + 1);
      continue;
    }
    const std::size_t end = date_end(text, view_at + view->size());
    const std::optional<std::string_view> date =
        end ? std::optional<std::string_view>(text.substr(view_at + view->size() + 1, end - view_at - view->size() - 1))
            : std::nullopt;
    const auto same = [&](const kestrin::AgendaLink& taken) { return taken.view == *view && taken.date == date; };
    if (std::none_of(links.begin(), links.end(), same))
      links.push_back(kestrin::AgendaLink{std::string(*view), date ? std::optional<std::string>(*date) : std::nullopt});
    at = text.find(scheme, end ? end : view_at + view->size());
  }
  return links;
}

void BM_AgendaLinksPlainScan(benchmark::State& state) {
  const std::string text = repeated_links(static_cast<int>(state.range(0)));
  if (plain_links(text) != kestrin::agenda::agenda_links(text)) state.SkipWithError("the yardstick finds other links");
  for (auto _ : state) benchmark::DoNotOptimize(plain_links(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The second yardstick: every match of the same pattern in one scan of the same text (Pattern::all).
void BM_AgendaLinksPatternScan(benchmark::State& state) {
  const std::string text = repeated_links(static_cast<int>(state.range(0)));
  const auto pattern = vesk::kit::regex::Pattern::compile(
      R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)", "agenda link");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.all(text).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The regex layer's own share: one walk over the same matches, one match at a time.
void BM_AgendaLinksPatternWalk(benchmark::State& state) {
  const std::string text = repeated_links(static_cast<int>(state.range(0)));
  const auto pattern = vesk::kit::regex::Pattern::compile(
      R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)", "agenda link");
  for (auto _ : state) {
    vesk::kit::regex::Walk walk(pattern, text);
    vesk::kit::regex::Match m;
    std::size_t found = 0;
    while (walk.next(m)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string repeated_marks(std::int64_t mebibytes) {
  const std::size_t bytes = static_cast<std::size_t>(mebibytes) << 20;
  std::string text;
  text.reserve(bytes + 5);
  while (text.size() < bytes) text += "vesk ";
  return text;
}

// The yardstick: the maker's word and its product words found by hand (the text holds no other brand word), with
// the same boundaries, and their places in UTF-16 units from the same table.
bool same_letters(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if ((text[at + i] | 0x20) != lower_word[i]) return false;
  }
  return true;
}

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool stops_left(char c) { return word_character(c) || std::string_view("./@:~\\-").find(c) != std::string_view::npos; }

bool stops_right(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const char c = text[at];
  if (word_character(c) || c == '@' || c == '/' || c == '\\' || c == '-') return true;
  return c == '.' && at + 1 < text.size() && word_character(text[at + 1]);
}

// Each mark by hand: `on_mark` (start, end, product) in bytes.
template <typename OnMark>
void scan_marks(std::string_view text, OnMark on_mark) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!same_letters(text, at, "vesk") || (at > 0 && stops_left(text[at - 1]))) continue;
    std::size_t end = at + 4;
    std::optional<std::string_view> product;
    std::size_t gap = end;
    while (gap < text.size() && (text[gap] == ' ' || text[gap] == '\t')) ++gap;
    for (const std::string_view word : {"kestrin", "corvane"}) {
      if (gap > end && same_letters(text, gap, word) && !stops_right(text, gap + word.size())) {
        product = word == "kestrin" ? "KESTRIN" : "CORVANE";
        end = gap + word.size();
      }
    }
    if (!product && stops_right(text, end)) continue;
    on_mark(at, end, product);
    at = end - 1;
  }
}

std::vector<vesk::kit::WordmarkHit> plain_marks(std::string_view text) {
  std::vector<std::uint32_t> units(text.size() + 1);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    units[i] = count;
    if ((byte & 0xC0) != 0x80) count += byte >= 0xF0 && byte < 0xF8 ? 2 : 1;
  }
  units[text.size()] = count;
  std::vector<vesk::kit::WordmarkHit> hits;
  scan_marks(text, [&](std::size_t at, std::size_t end, std::optional<std::string_view> product) {
    const auto kind = product ? vesk::kit::WordmarkKind::VeskProduct : vesk::kit::WordmarkKind::Vesk;
    hits.push_back(vesk::kit::WordmarkHit{units[at], units[end], kind,
                                          product ? std::optional<std::string>(*product) : std::nullopt});
  });
  return hits;
}

// Each run first compares the marks with the yardstick's, which warms the allocator for the loop as well.
void BM_WordmarksRepeated(benchmark::State& state) {
  const std::string text = repeated_marks(state.range(0));
  if (plain_marks(text) != vesk::kit::wordmarks::find(text)) state.SkipWithError("the yardstick finds other marks");
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::wordmarks::find(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same where the platform allows no machine code.
void BM_WordmarksRepeatedInterpreted(benchmark::State& state) {
  vesk::kit::regex::set_machine_code_for_tests(false);
  BM_WordmarksRepeated(state);
  vesk::kit::regex::set_machine_code_for_tests(true);
}

void BM_WordmarksPlainScan(benchmark::State& state) {
  const std::string text = repeated_marks(state.range(0));
  if (plain_marks(text) != vesk::kit::wordmarks::find(text)) state.SkipWithError("the yardstick finds other marks");
  for (auto _ : state) benchmark::DoNotOptimize(plain_marks(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The regex layer's own share, where the whole export's lists of marks do not weigh: one walk of the maker's
// pattern, beside the yardstick's scan that only counts.
void BM_WordmarkWalk(benchmark::State& state) {
  const std::string text = repeated_marks(state.range(0));
  const auto pattern = vesk::kit::regex::Pattern::compile(vesk::kit::wordmarks::maker_pattern(), "wordmark regex");
  std::size_t scanned = 0;
  scan_marks(text, [&](std::size_t, std::size_t, auto) { ++scanned; });
  for (auto _ : state) {
    vesk::kit::regex::Walk walk(pattern, text);
    vesk::kit::regex::Match m;
    std::size_t found = 0;
    while (walk.next(m)) ++found;
    if (found != scanned) state.SkipWithError("the walk finds other marks");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WordmarkWalkInterpreted(benchmark::State& state) {
  vesk::kit::regex::set_machine_code_for_tests(false);
  BM_WordmarkWalk(state);
  vesk::kit::regex::set_machine_code_for_tests(true);
}

void BM_WordmarkPlainCount(benchmark::State& state) {
  const std::string text = repeated_marks(state.range(0));
  for (auto _ : state) {
    std::size_t found = 0;
    scan_marks(text, [&](std::size_t, std::size_t, auto) { ++found; });
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_WordmarksRepeated)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordmarksRepeatedInterpreted)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordmarksPlainScan)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordmarkWalk)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordmarkWalkInterpreted)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordmarkPlainCount)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaLinksRepeated)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaLinksPlainScan)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaLinksPatternScan)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaLinksPatternWalk)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaRead)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgendaNlohmannParse)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotesRead)->Arg(150)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotesNlohmannParse)->Arg(150)->Unit(benchmark::kMicrosecond);

}  // namespace
