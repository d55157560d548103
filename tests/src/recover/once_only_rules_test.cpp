// Rules that decide on a stored "last time" or value and must act once: each driven from eight threads at once for
// a hundred rounds, counting what it did. Exactly one effect per round.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/recover/installer_offer.h"
#include "src/recover/restore_sync.h"
#include "tests/src/recover/rozidar_run_fakes.h"

namespace {

using namespace rozidar_run_test;
namespace rr = kestrin::recover::rozidar_run;

constexpr int kThreads = 8;
constexpr int kRounds = 100;

// Runs `call` on kThreads threads released together.
void at_once(const std::function<void()>& call) {
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      call();
    });
  for (auto& t : threads) t.join();
}

std::size_t count_starting(const std::vector<std::string>& seen, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& line : seen) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Lists one volume, the same on every look.
class OneVolume final : public kestrin::recover::InstallerHost {
 public:
  explicit OneVolume(std::string name) : volume_{"uuid-" + name, name, "/nonexistent/" + name, true, -1} {}
  std::vector<kestrin::recover::InstallerVolume> volumes() override { return {volume_}; }

 private:
  kestrin::recover::InstallerVolume volume_;
};

// One rule: set up a round, run it from every thread at once, and count the round's effects.
struct Rule {
  const char* name;
  std::function<void()> prepare;         // before each round, on one thread
  std::function<void()> call;            // on kThreads threads at once
  std::function<std::size_t()> effects;  // the round's effects, counted after it
};

TEST(OnceOnlyRules, EachActsOncePerRoundUnderConcurrentCallers) {
  // The Rozidar runner: the arrival notice (one per plug-in) and the backup reminder (one per seven days).
  Rig arrivals;
  arrivals.unlock->mode = FakeUnlock::Mode::Refuse;
  arrivals.unlock->detail = "No YubiKey.";
  Rig reminders;
  // A second runner on the first one's store: a second window.
  Rig second_window_rig;
  Ref<RozidarRunner> second_window =
      RozidarRunner::with(second_window_rig.host, reminders.store, reminders.events, std::nullopt,
                          reminders.clock.function());
  std::atomic<int> turn{0};

  // Two installer offerers on one store, each offering a volume of its own, both told "not now" at once.
  auto offer_prefs = std::make_shared<RecordingStore>();
  namespace recover = kestrin::recover;
  const auto offerer = [&](const std::string& name) {
    return recover::InstallerOfferer::with(std::make_shared<OneVolume>(name), offer_prefs, "/nonexistent/cache",
                                           [](const std::filesystem::path&) { return std::vector<recover::Artefact>{}; },
                                           std::nullopt, {});
  };
  const Ref<recover::InstallerOfferer> offerers[] = {offerer("A"), offerer("B")};

  // The install's device id: made once, then the same for every caller.
  auto prefs = std::make_shared<RecordingStore>();
  std::mutex ids_lock;
  std::set<std::string> ids;

  const std::string arrival = "notify Rozidar drive plugged in";
  const std::string reminder = "notify Rozidar backup is due";
  Rule rules[] = {
      {"Rozidar arrival notice",
       [&] {
         arrivals.settle();
         arrivals.events->clear();
         arrivals.host->set_probes({probe_of({})});
         arrivals.runner->tick();  // seen missing
         arrivals.host->set_probes({probe_of({drive()})});
         arrivals.events->clear();
       },
       [&] { arrivals.runner->tick(); },
       [&] {
         arrivals.settle();
         return count_starting(arrivals.events->seen(), arrival);
       }},
      {"Rozidar backup reminder",
       [&] {
         reminders.clock.advance(rr::kReminderIntervalMs);
         reminders.events->clear();
       },
       [&] { reminders.runner->tick(); }, [&] { return count_starting(reminders.events->seen(), reminder); }},
      {"Rozidar backup reminder, two runners on one store",
       [&] {
         reminders.clock.advance(rr::kReminderIntervalMs);
         reminders.events->clear();
       },
       [&] { (turn++ % 2 == 0 ? reminders.runner : second_window)->tick(); },
       [&] { return count_starting(reminders.events->seen(), reminder); }},
      {"installer not now, two offerers on one store: both volumes kept",
       [&] {
         offer_prefs->set(std::string(recover::installer_offer::kNotNowKey), "");
         for (const auto& o : offerers) o->tick();
       },
       [&] { offerers[turn++ % 2]->not_now(); },
       [&] {
         const std::string kept = offer_prefs->value(std::string(recover::installer_offer::kNotNowKey)).value_or("");
         return kept == "uuid-A,uuid-B" || kept == "uuid-B,uuid-A" ? std::size_t{1} : std::size_t{0};
       }},
      {"restore device id",
       [&] {
         prefs = std::make_shared<RecordingStore>();
         ids.clear();
       },
       [&] {
         const std::string id = kestrin::recover::restore_device_id(prefs);
         const std::lock_guard guard(ids_lock);
         ids.insert(id);
       },
       [&] {
         std::size_t writes = 0;
         for (const auto& w : prefs->writes()) writes += w.rfind("device_id=", 0) == 0 ? 1 : 0;
         return ids.size() == 1 && writes == 1 ? std::size_t{1} : ids.size() + writes;
       }},
  };
  for (Rule& rule : rules) {
    std::size_t total = 0;
    int off = 0;
    for (int round = 0; round < kRounds; ++round) {
      rule.prepare();
      at_once(rule.call);
      const std::size_t effects = rule.effects();
      total += effects;
      off += effects == 1 ? 0 : 1;
    }
    EXPECT_EQ(total, std::size_t{kRounds}) << rule.name;
    EXPECT_EQ(off, 0) << rule.name << ": rounds without exactly one effect";
  }
  second_window->stop();
  EXPECT_TRUE(second_window->wait_threads_for_tests(10'000));
}

}  // namespace
