// The worst inputs of the chat text rules, each beside ordinary prose of the same size, and the
// chat text beside libcmark: each must finish in bounded time.
//
// BM_ChatTextVsCmark: a message's blocks and runs together (`parse_blocks`, then `parse_runs`, as a shell
// asks for both) beside libcmark rendering the same text to HTML, on prose, on 400 short chat messages and on
// one long text of every block kind, in turn in one run, the order swapped every iteration. Counter
// `cmark_over_ours`: libcmark's time over ours (1.0: as fast; more: faster).
// BM_MarkdownHostileVsProse: each hostile input's blocks and runs beside prose of the same size, in turn in
// one run. Counter `per_byte_over_prose`: its time a byte over prose's.
// Run with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>

#include <cmark.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "include/vesk_client_kit.h"
#include "kit/ffi/buffer.h"
#include "kit/text/markdown.h"
#include "kit/text/wordmarks.h"
#include "src/model/link_preview.h"

namespace {

constexpr std::size_t kMarkdownBytes = 100 * 1024;

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// Ordinary chat prose: the yardstick every hostile input of the same size is read beside.
std::string prose() {
  return repeated("Deployed the fix to **staging** and ran the checks; see `make test` and "
                  "https://a.test/runs/42 for the log. Next:\n- review the *diff*\n- merge it\n\n",
                  kMarkdownBytes);
}

// Each input is one line unless its unit holds line feeds.
std::string markdown_input(int which) {
  switch (which) {
    case 0: return std::string(kMarkdownBytes, '*');                    // one run of stars
    case 1: return repeated("* ** *** **** ***** ", kMarkdownBytes);    // runs of every length
    case 2: return repeated("**a", kMarkdownBytes);                      // bold openers
    case 3: return repeated("**a ", kMarkdownBytes) + "**a";             // ...the last one unclosed
    case 4: return repeated(" *a", kMarkdownBytes);                      // italics that never close
    case 5: return repeated(" _a", kMarkdownBytes);
    case 6: return repeated("**a *b _c `d [e](f **g\n", kMarkdownBytes);  // many short lines
    case 7: return repeated("- ***\n", kMarkdownBytes);                 // rules and lists
    case 8: return std::string(kMarkdownBytes, '`');                    // runs of every opener
    case 9: return std::string(kMarkdownBytes, '[');
    case 10: return std::string(kMarkdownBytes, '(');
    case 11: return std::string(kMarkdownBytes, '<');
    case 12: return repeated("[a](", kMarkdownBytes);                    // unclosed link targets
    default: return prose();
  }
}

const char* const kMarkdownNames[] = {"star_run", "star_runs", "bold_openers", "unclosed_bold",
                                      "unclosed_star_italic", "unclosed_underscore_italic",
                                      "mixed_lines", "rule_lines", "backtick_run", "bracket_run",
                                      "paren_run", "angle_run", "unclosed_links", "prose"};
constexpr int kProse = 13;

void BM_MarkdownBlocks(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::markdown::parse_blocks(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownBlocks)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

void BM_MarkdownRuns(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::markdown::parse_runs(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownRuns)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

// The runs as a shell has them: through the export, the argument buffer made and the result freed each call.
void BM_MarkdownRunsExported(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) {
    KestrinCallStatus status{};
    const KestrinBuffer runs =
        kestrin_ffi_vesk_client_kit_fn_func_markdown_runs(vesk::kit::ffi::buffer_from_text(text), &status);
    benchmark::DoNotOptimize(runs.data);
    vesk::kit::ffi::free_buffer(runs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownRunsExported)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

// The yardstick for ordinary prose: blocks and runs together beside libcmark rendering the same
// text to HTML.
void BM_MarkdownProseBlocksAndRuns(benchmark::State& state) {
  const std::string text = prose();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_blocks(text));
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_runs(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownProseBlocksAndRuns)->Unit(benchmark::kMillisecond);

void BM_CmarkProse(benchmark::State& state) {
  const std::string text = prose();
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CmarkProse)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- beside libcmark, in one run

// Short messages as a chat holds them: a word or two, a sentence with an address or some code, a short list,
// a quote and its answer, a small code block.
std::vector<std::string> chat_messages(std::size_t count) {
  static constexpr const char* kShapes[] = {
      "ok",
      "merged, thanks!",
      "see https://a.test/pr/%d for the **diff**",
      "`make test` fails on `main` since #%d, looking",
      "- rebased\n- fixed the *flaky* one\n- pushed",
      "> can you check %d?\nyes, on it",
      "```sh\nkestrin status --all\n```\nthat's what I ran",
      "1. pull\n2. build\n3. run it %d times",
      "the [dashboard](https://dash.a.test/d/%d) shows it green again",
      "**heads up**: deploy at 14:%d, _no_ merges until then",
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = kShapes[i % std::size(kShapes)];
    if (const auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(i));
    out.push_back(std::move(text));
  }
  return out;
}

// One long message of every block kind: headings, paragraphs, nested lists, code, a quote, a table, a rule,
// an image and links.
std::string long_text() {
  return repeated(
      "## Release notes\n\n"
      "This round moves the **store** to the new layout and drops the *old* importer. The details are on "
      "https://a.test/wiki/store-layout and in [the design note](https://a.test/notes/12).\n\n"
      "- Storage\n  - pages are written once\n  - the index is `rebuilt` on start\n- Sync\n"
      "  1. pull\n  2. merge\n- Removed: the `--legacy` flag\n\n"
      "```cpp\nauto store = Store::open(path);\nstore.compact();\n```\n\n"
      "> Please re-run `kestrin doctor` after upgrading;\n> it checks the layout.\n\n"
      "| step | time | result |\n| --- | ---: | --- |\n| open | 12 ms | ok |\n| compact | 340 ms | **ok** |\n\n"
      "---\n\nhttps://a.test/img/graph.png\n\nThanks to everyone who tested the _nightlies_.\n\n",
      64 * 1024);
}

std::vector<std::string> chat_text(int which) {
  switch (which) {
    case 0: return {prose()};
    case 1: return chat_messages(400);
    default: return {long_text()};
  }
}
const char* const kChatTextNames[] = {"prose", "400_chat_messages", "long_text"};

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void blocks_and_runs(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_blocks(text));
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_runs(text));
  }
}

void cmark_html(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
}

void BM_ChatTextVsCmark(benchmark::State& state) {
  const std::vector<std::string> texts = chat_text(static_cast<int>(state.range(0)));
  state.SetLabel(kChatTextNames[state.range(0)]);
  double ours = 0, cmark = 0;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) ours += seconds_of([&] { blocks_and_runs(texts); });
    cmark += seconds_of([&] { cmark_html(texts); });
    if (!ours_first) ours += seconds_of([&] { blocks_and_runs(texts); });
    ours_first = !ours_first;
  }
  state.counters["cmark_over_ours"] = cmark / ours;
}
BENCHMARK(BM_ChatTextVsCmark)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_MarkdownHostileVsProse(benchmark::State& state) {
  const std::vector<std::string> hostile{markdown_input(static_cast<int>(state.range(0)))};
  const std::vector<std::string> yardstick{prose()};
  state.SetLabel(kMarkdownNames[state.range(0)]);
  double hostile_seconds = 0, prose_seconds = 0;
  bool hostile_first = true;
  for (auto _ : state) {
    if (hostile_first) hostile_seconds += seconds_of([&] { blocks_and_runs(hostile); });
    prose_seconds += seconds_of([&] { blocks_and_runs(yardstick); });
    if (!hostile_first) hostile_seconds += seconds_of([&] { blocks_and_runs(hostile); });
    hostile_first = !hostile_first;
  }
  state.counters["per_byte_over_prose"] = (hostile_seconds / static_cast<double>(hostile[0].size())) /
                                          (prose_seconds / static_cast<double>(yardstick[0].size()));
}
BENCHMARK(BM_MarkdownHostileVsProse)->DenseRange(0, kProse - 1)->Unit(benchmark::kMillisecond);

void BM_WordmarkHits(benchmark::State& state) {
  const std::string text = repeated("vesk-vesk\tKestrin pall wick.x DunmereO ", kMarkdownBytes);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::wordmarks::find(text));
}
BENCHMARK(BM_WordmarkHits)->Unit(benchmark::kMillisecond);

// A page without "</head>": 200,000 characters flooded with "<meta " without
// ">" (then 100,000 more that are never read); the second form closes the
// last tag, so the engine cannot rule the flood out by looking for ">".
std::string meta_flood(bool closed_at_end) {
  std::string head = repeated("<meta ", 200'000 - 1) .substr(0, 200'000 - 1);
  head += closed_at_end ? ">" : " ";
  return head + std::string(100'000, 'x');
}

void BM_LinkPreviewMetaFlood(benchmark::State& state) {
  const std::string html = meta_flood(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "closed_at_end" : "never_closed");
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::link_preview::parse("https://a.test/", html));
}
BENCHMARK(BM_LinkPreviewMetaFlood)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_LinkPreviewAttributeFlood(benchmark::State& state) {
  const std::string html = "<meta " + repeated("a= ", 199'990) + ">";
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::link_preview::parse("https://a.test/", html));
}
BENCHMARK(BM_LinkPreviewAttributeFlood)->Unit(benchmark::kMillisecond);

}  // namespace
