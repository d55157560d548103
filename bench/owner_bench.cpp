// The owner screens at full size: reading 2,000 gates and a 1,000-person registry beside nlohmann's parse of the
// same text, and grouping the gates and one pool's tasks beside a std::stable_sort of the same list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "kit/json/json.h"
#include "src/app/people.h"
#include "src/owner/gates.h"
#include "src/owner/owner_screens.h"

namespace {

// Exactly ten labels, because gates() indexes this with i % 10. The same remainder builds the
// system id, so "sys3" is "Tessaro" on every gate that carries it.
constexpr const char* kSystems[] = {"VESK", "Dunmere", "Pallwick", "Tessaro", "Ondrel", "Ketterby", "Ashgrove Yard",
                                    "Orik", "lamplight", "Beta"};

std::vector<kestrin::Gate> gates(int n) {
  std::vector<kestrin::Gate> out;
  for (int i = 0; i < n; ++i) {
    kestrin::Gate g;
    g.id = "gate-" + std::to_string(i);
    g.system = "sys" + std::to_string(i % 10);
    g.system_label = kSystems[i % 10];
    // Gates 0, 7, 14 and so on are urgent. As 7 and 10 share no factor, the urgent ones fall
    // across all ten systems.
    g.urgent = i % 7 == 0;
    // Scatters the times so that the list does not arrive sorted: gates 0, 1 and 2 are raised 0,
    // 919 and 838 minutes after the base. The pattern repeats after 1,000 gates, so gate 1000 ties
    // with gate 0.
    g.raised_ms = 1'700'000'000'000 + (i * 7919 % 1000) * 60'000;
    g.headline = "Invoice " + std::to_string(i) + " needs a decision";
    g.what_happened = "The supplier sent a revised invoice with a different total \xE2\x80\x94 see the facts.";
    g.question = "Pay the revised amount?";
    g.options = {{"Pay", "It matches the order", true, "pay", ""},
                 {"Hold", "Ask the supplier first", false, "hold", ""},
                 {"Reject", "", false, "reject", "https://example.org/r.png"}};
    g.images = {{"img-" + std::to_string(i), "https://example.org/" + std::to_string(i) + ".jpg", "Front", i % 2 == 0}};
    g.facts = {{"Company", "Pallwick Ltd"}, {"Amount", "1,234.00"}, {"Period", "2026-Q1"}};
    g.due_label = "6 Nov 2026";
    // The last millisecond of 6 November 2026 in UTC, in step with the label above.
    g.due_ms = 1'794'009'599'999;
    out.push_back(std::move(g));
  }
  return out;
}

std::string gates_text(int n) { return vesk::kit::json::to_text(kestrin::GatesResponse{gates(n)}); }

// Writes the registry by hand as JSON text, with one audit entry for each person. The count in
// audit_entries is a quoted string, not a number.
std::string registry_text(int n) {
  std::string text = R"({"audit_chain_intact":true,"audit_entries":")" + std::to_string(n) + R"(","principals":[)";
  for (int i = 0; i < n; ++i) {
    // A comma goes before every element but the first; a trailing one would make nlohmann's parse
    // throw.
    if (i) text += ',';
    const std::string id = std::to_string(i);
    // Persons 0, 17, 34 and so on are revoked. The two grants differ in shape: the first has a
    // role and an expiry but no labels, the second has labels but neither of those, so a reader
    // meets optional members both present and absent.
    text += R"({"pubkey":")" + std::string(60, 'a') + id + R"(","npub":"npub1)" + id + R"(","label":"Person )" + id +
            R"(","role":"client","revoked":)" + (i % 17 ? "false" : "true") +
            R"(,"grants":[{"grant_id":"g)" + id + R"(a","role":"client","compartments":["client/pallwick","client/red-kite"],)"
            R"("status":"live","expires_at":1800000000},{"grant_id":"g)" + id +
            R"(b","compartments":["system/core"],"compartment_labels":["The core system"],"status":"dormant"}],)"
            R"("agreement":{"current":{"typed_name":"P)" + id + R"(","signed_date":"2026-01-02","version":3}}})";
  }
  text += R"(],"audit":[)";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += R"({"action":"vesk-grant","subject":"g)" + std::to_string(i) + R"(a","at":)" + std::to_string(1700 + i) + "}";
  }
  return text + "]}";
}

std::vector<kestrin::QueueTask> tasks(int n) {
  constexpr const char* kPriorities[] = {"HIGH", "low", "Medium", "critical", "urgent"};
  std::vector<kestrin::QueueTask> out;
  for (int i = 0; i < n; ++i) {
    kestrin::QueueTask t;
    t.id = "t" + std::to_string(i);
    t.pool = "heal";
    t.priority = kPriorities[i % 5];
    // Days run from 10 to 27 and hours from 00 to 09, so every stamp has the same width and
    // comparing the strings orders them by time. Task 23 gets 2026-02-15T03:00:00Z; stamps repeat
    // every 90 tasks, which gives the sorts ties.
    t.created_at = "2026-02-" + std::to_string(10 + i % 18) + "T0" + std::to_string(i % 10) + ":00:00Z";
    t.ready = i % 3 == 0;
    // Independent of ready, so some tasks are both: task 9 is ready and deferred until 2026-03-05.
    if (i % 4 == 1) t.deferred_until = "2026-03-0" + std::to_string(1 + i % 5) + "T12:30:00Z";
    out.push_back(std::move(t));
  }
  return out;
}

void BM_GatesRead(benchmark::State& state) {
  const std::string text = gates_text(static_cast<int>(state.range(0)));
  // The text is built before the loop, so only the reading is timed, along with freeing each
  // result.
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::json::from_text<kestrin::GatesResponse>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GatesNlohmannParse(benchmark::State& state) {
  const std::string text = gates_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PeopleParse(benchmark::State& state) {
  const std::string text = registry_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::app::people::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PeopleNlohmannParse(benchmark::State& state) {
  const std::string text = registry_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GatesGrouped(benchmark::State& state) {
  const auto list = gates(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::owner_screens::gates_grouped(list));
}

void BM_GatesStableSort(benchmark::State& state) {
  const auto list = gates(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh copy each pass, since sorting in place would leave later passes an already sorted
    // list. The copying is part of the measured time.
    auto copy = list;
    std::stable_sort(copy.begin(), copy.end(), [](const kestrin::Gate& a, const kestrin::Gate& b) {
      // Urgent gates come first, then the oldest: gate 7, urgent at 433 minutes, goes ahead of
      // gate 1000, not urgent at 0.
      if (a.urgent != b.urgent) return a.urgent;
      return a.raised_ms < b.raised_ms;
    });
    benchmark::DoNotOptimize(copy);
  }
}

void BM_QueuePoolTasks(benchmark::State& state) {
  const auto list = tasks(static_cast<int>(state.range(0)));
  // The fixed time is 2026-03-01 12:00 UTC, half an hour before the earliest deferral tasks()
  // makes, so every deferral still lies ahead.
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::owner_screens::queue_pool_tasks("heal", list, 1'772'366'400'000));
}

void BM_QueueStableSort(benchmark::State& state) {
  const auto list = tasks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = list;
    std::stable_sort(copy.begin(), copy.end(), [](const kestrin::QueueTask& a, const kestrin::QueueTask& b) {
      // Orders by readiness and creation time alone; priority and deferral play no part in this
      // baseline.
      if (a.ready != b.ready) return a.ready;
      return a.created_at < b.created_at;
    });
    benchmark::DoNotOptimize(copy);
  }
}

// Arg is what state.range(0) returns. Keep it equal within each pair, or the two timings no longer
// cover the same input.
BENCHMARK(BM_GatesRead)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatesNlohmannParse)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeopleParse)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeopleNlohmannParse)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatesGrouped)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatesStableSort)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueuePoolTasks)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueStableSort)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
