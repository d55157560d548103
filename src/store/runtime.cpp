/*
 * Runs the cycle around the reducer: an action is stamped with the engine's clock and reduced in
 * the store, and the resulting effects go to the executor, whose workers, timers and loops
 * dispatch further actions. Preference writes take a shorter path: `accept` removes them from the
 * effects while the reduction is being made. Background threads hold the engine weakly between
 * steps, so they do not keep it alive. Each start makes its own stop flag, which ends the timer
 * thread and the loops of that start and no others.
 */
#include "src/store/runtime.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"
#include "src/clock.h"
#include "src/model/session_prefs.api.h"
#include "src/model/state_frame.api.h"
#include "src/model/task_sessions.api.h"
#include "src/owner/gates.api.h"
#include "src/store/cache.h"
#include "src/store/reduce.h"

namespace kestrin::runtime {
namespace {

// Bounds how long the timer thread sleeps before it looks again at the stop flag, the engine and
// the clock.
constexpr int64_t kTimerMaxWaitMs = 1000;
constexpr int64_t kLoopSliceMs = 250;
constexpr int64_t kTickIntervalMs = 1000;
constexpr int64_t kTaskPollIntervalMs = 30000;

// Runs the attempt and maps any failure; nothing escapes.
std::optional<Action> outcome(const LiveExecutor::Work& work, const KestrinApi& api) {
  try {
    return work.attempt(api);
  } catch (const KestrinError& e) {
    return work.on_failure(e);
  } catch (const std::exception& e) {
    return work.on_failure(KestrinError::Other{e.what()});
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception, and a handler that swallows it
    // aborts the process. It must be caught and rethrown ahead of the catch-all.
    throw;
  } catch (...) {
    return work.on_failure(KestrinError::Other{"unknown failure"});
  }
}

// Used when no worker could be started, so it runs on the caller's thread; a mapper that throws
// yields no action instead of throwing into the dispatch.
std::optional<Action> mapped_failure(const LiveExecutor::Work& work, const KestrinError& error) {
  try {
    return work.on_failure(error);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

const KestrinError& kNoThread =
    *vesk::kit::make_lasting<KestrinError>(KestrinError::Other{"could not start a worker thread"});

}  // namespace

// ---- engine

Engine::Engine(Model model, std::shared_ptr<Executor> executor, Clock clock)
    : store_([](Model& m, Stamped s) { return store::reduce(m, std::move(s)); }, std::move(model),
             vesk::kit::store::Delivery::OwnTurn,
             [this](uint64_t version, std::vector<Effect>& effects) { executor_->accept(effects, version); }),
      executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : Clock(&kestrin::now_ms)) {}

// The engine must be owned by a shared_ptr, because `start` and `dispatch_at` call
// shared_from_this, which throws otherwise.
std::shared_ptr<Engine> Engine::create(Model model, std::shared_ptr<Executor> executor, Clock clock) {
  return std::make_shared<Engine>(std::move(model), std::move(executor), std::move(clock));
}

void Engine::start() {
  auto self = shared_from_this();
  if (!executor_->start(self)) return;
  // These effects skip the store, and so `accept` as well; they go straight to `run`.
  for (auto& effect : store::start_effects()) executor_->run(self, std::move(effect));
}

void Engine::dispatch(Action action) { dispatch_at(clock_(), std::move(action)); }

void Engine::dispatch_at(int64_t now, Action action) {
  auto reduced = store_.dispatch_numbered(Stamped{std::move(action), now});
  if (reduced.effects.empty()) return;
  auto self = shared_from_this();
  // Effects run in order on the dispatching thread, after the store's dispatch has returned, so
  // `run` hands slow work to other threads.
  for (auto& effect : reduced.effects) executor_->run(self, std::move(effect));
}

// The strong handle is held for the whole dispatch. If it turns out to be the last one, the engine
// is destroyed here on the calling thread, so callers must not hold a lock that its release could
// need.
bool dispatch_weak(const std::weak_ptr<Engine>& engine, Action action) {
  auto strong = engine.lock();
  if (!strong) return false;
  strong->dispatch(std::move(action));
  return true;
}

CallFailure failure(const KestrinError& error) {
  CallFailure out;
  // Only an API error carries a status: a 404 gives status 404 and `gone` true, a 500 gives status
  // 500 and `gone` false, and other errors leave both at their defaults.
  if (const auto* api = std::get_if<KestrinError::Api>(&error.value)) {
    out.status = api->status;
    out.gone = api->status == 404;
  }
  out.not_running = error.is_not_running();
  out.detail = error.display();
  return out;
}

bool spawn(std::function<void()> body) noexcept {
  try {
    // Nobody joins the thread, so the body must own or share everything it touches; the callers
    // here capture shared handles by value.
    vesk::kit::start_thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- timers and loops

void timer_thread(std::shared_ptr<Timers> timers, std::shared_ptr<std::atomic<bool>> stop,
                  std::weak_ptr<Engine> engine) {
  for (;;) {
    if (stop->load()) return;
    int64_t now = 0;
    {
      // The clock is read with the heap unlocked: this may be the engine's last handle, and its release must not
      // run under the heap's lock.
      auto strong = engine.lock();
      if (!strong) return;
      now = strong->now();
    }
    std::unique_lock lock(timers->lock);
    // Checked again because a stop may have come while this thread waited for the lock.
    if (stop->load()) return;
    if (timers->heap.empty()) {
      timers->wake.wait_for(lock, std::chrono::milliseconds(kTimerMaxWaitMs));
      continue;
    }
    const int64_t delay = timers->heap.top().due_ms - now;
    // With an entry due at 5000 and the clock at 4200 the wait is at most 800 ms; one due at 9000
    // waits at most 1000. Every wake goes round again to reread the clock and the top of the heap,
    // since an earlier entry may have been pushed.
    if (delay > 0) {
      timers->wake.wait_for(lock, std::chrono::milliseconds(std::min(delay, kTimerMaxWaitMs)));
      continue;
    }
    // `top` gives a const reference, so the action is copied before the entry is popped.
    Action action = timers->heap.top().action;
    timers->heap.pop();
    // Unlocked before the dispatch, because a rule may push a Later effect, and `schedule` takes
    // this same lock on this same thread.
    lock.unlock();
    if (!dispatch_weak(engine, std::move(action))) return;
  }
}

void loop_thread(const std::atomic<bool>& stop, int64_t interval_ms, const std::function<bool()>& step,
                 const std::weak_ptr<Engine>& engine) {
  if (stop.load()) return;
  for (;;) {
    if (!step()) return;
    // The interval counts from the end of the step, so the period is the interval plus the time
    // the step took. A 1000 ms interval is slept as four slices of 250, with the stop flag and the
    // engine checked between them.
    int64_t remainder = interval_ms;
    while (!stop.load()) {
      const int64_t slice = std::min(remainder, kLoopSliceMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      if (engine.expired()) return;
      if (slice >= remainder) break;
      remainder -= slice;
    }
    // The inner loop ends either by a full interval or by the stop flag; only the first may lead
    // to another step.
    if (stop.load()) return;
  }
}

void StateToStore::on_frame(StateFrame frame) {
  // Messages of another kind read as frames with every member at its default: they must not blank the list.
  if (frame.kind != "state") return;
  dispatch_weak(engine_, Action::Frame{std::move(frame)});
}

void StateToStore::on_alive() { dispatch_weak(engine_, Action::Alive{}); }

// ---- live executor

LiveExecutor::LiveExecutor(vesk::kit::ffi::Ref<KestrinApi> api, std::shared_ptr<KestrinCache> cache)
    : api_(std::move(api)), cache_(std::move(cache)), prefs_writer_(cache_) {}

std::shared_ptr<LiveExecutor> LiveExecutor::create(vesk::kit::ffi::Ref<KestrinApi> api,
                                                   std::shared_ptr<KestrinCache> cache) {
  return std::make_shared<LiveExecutor>(std::move(api), std::move(cache));
}

void LiveExecutor::call(const std::shared_ptr<Engine>& engine, Work work) {
  // The worker keeps only a weak handle, so a slow request does not prolong the engine's life; its
  // outcome is dropped if the engine is gone.
  std::weak_ptr<Engine> weak = engine;
  auto api = api_;
  // Shared so that the work is still at hand for its failure mapper when the thread does not
  // start.
  auto shared = std::make_shared<Work>(std::move(work));
  const bool started = spawn([weak, api, shared]() {
    auto action = outcome(*shared, *api);
    if (action) dispatch_weak(weak, std::move(*action));
  });
  if (!started) {
    if (auto action = mapped_failure(*shared, kNoThread)) engine->dispatch(std::move(*action));
  }
}

void LiveExecutor::call_latest(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Latest>& slot,
                               Work work) {
  {
    std::lock_guard guard(slot->lock);
    // If A is in flight when B and then C arrive, C overwrites B in `waiting`, and the worker
    // sends A and then C. Requests of one slot never overlap, so an older value cannot land after
    // a newer one.
    if (slot->in_flight) {
      slot->waiting = std::move(work);
      return;
    }
    slot->in_flight = true;
  }
  std::weak_ptr<Engine> weak = engine;
  auto api = api_;
  auto first = std::make_shared<Work>(std::move(work));
  const bool started = spawn([weak, api, slot, first]() {
    Work current = std::move(*first);
    for (;;) {
      auto action = outcome(current, *api);
      if (action) dispatch_weak(weak, std::move(*action));
      // Taken only after the dispatch, which may itself lead to another request for this slot and
      // so to this lock.
      std::lock_guard guard(slot->lock);
      if (!slot->waiting) {
        // Cleared under the same lock that found nothing waiting. A newer request therefore either
        // is seen by this check or finds the slot free and starts its own worker; none is stranded
        // between the two.
        slot->in_flight = false;
        return;
      }
      current = std::move(*slot->waiting);
      slot->waiting.reset();
    }
  });
  if (!started) {
    std::lock_guard guard(slot->lock);
    // Without this, later requests would queue behind a worker that does not exist.
    slot->in_flight = false;
  }
}

void LiveExecutor::schedule(int64_t now, Action action, int64_t after_ms) {
  // Orders entries that fall due in the same millisecond.
  const uint64_t seq = next_seq_.fetch_add(1);
  {
    std::lock_guard guard(timers_->lock);
    int64_t due = 0;
    // A negative delay counts as zero, and a sum past the 64-bit range becomes the latest possible
    // time instead of wrapping into the past and firing at once.
    if (__builtin_add_overflow(now, std::max<int64_t>(after_ms, 0), &due)) due = INT64_MAX;
    timers_->heap.push(TimerEntryOrd{due, seq, std::move(action)});
  }
  // Wakes the timer thread, which may be sleeping towards a later entry than this one.
  timers_->wake.notify_all();
}

void LiveExecutor::save_state(StateFrame frame) {
  // Taken on the calling thread, before the worker starts, because detached workers may reach the
  // cache in a different order from the calls.
  const uint64_t number = cache_->next_save_number();
  auto cache = cache_;
  auto shared = std::make_shared<StateFrame>(std::move(frame));
  spawn([cache, shared, number]() {
    try {
      cache->save_state(*shared, number);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failed save is dropped: the next frame's save writes again.
    }
  });
}

namespace {
// The failure mapper for calls whose failure the model is not told about.
std::optional<Action> nothing(const KestrinError&) { return std::nullopt; }
}  // namespace

void LiveExecutor::run(const std::shared_ptr<Engine>& engine, Effect effect) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        // The chain has no final else: an effect type without a branch compiles and does nothing,
        // so a new effect needs its branch here.
        if constexpr (std::is_same_v<E, Effect::SetFocus>) {
          call_latest(engine, focus_,
                      Work{[s = e.session](const KestrinApi& api) -> std::optional<Action> {
                             api.set_focus(s);
                             return std::nullopt;
                           },
                           nothing});
        } else if constexpr (std::is_same_v<E, Effect::SavePrefs>) {
          // Preferences have a slot of their own, so a waiting save and a waiting focus do not
          // displace each other.
          call_latest(engine, prefs_,
                      Work{[p = e.prefs](const KestrinApi& api) -> std::optional<Action> {
                             api.save_prefs(p);
                             return std::nullopt;
                           },
                           nothing});
        } else if constexpr (std::is_same_v<E, Effect::LoadPrefs>) {
          call(engine, Work{[](const KestrinApi& api) -> std::optional<Action> {
                              auto envelope = api.get_json<PrefsEnvelope>("GET", "/api/session-prefs");
                              return Action::PrefsLoaded{std::move(envelope.prefs)};
                            },
                            [](const KestrinError&) -> std::optional<Action> {
                              return Action::PrefsLoaded{std::nullopt};
                            }});
        } else if constexpr (std::is_same_v<E, Effect::Rename>) {
          call(engine, Work{[s = e.session, l = e.label](const KestrinApi& api) -> std::optional<Action> {
                              api.rename(s, l);
                              return std::nullopt;
                            },
                            [](const KestrinError& err) -> std::optional<Action> {
                              return Action::ActionFailed{"session action", failure(err)};
                            }});
        } else if constexpr (std::is_same_v<E, Effect::ForceIdle>) {
          call(engine, Work{[s = e.session](const KestrinApi& api) -> std::optional<Action> {
                              api.force_idle(s);
                              return std::nullopt;
                            },
                            nothing});
        } else if constexpr (std::is_same_v<E, Effect::Inject>) {
          call(engine, Work{[s = e.session, t = e.text](const KestrinApi& api) -> std::optional<Action> {
                              api.inject(s, t, false);
                              return std::nullopt;
                            },
                            [s = e.session, p = e.purpose](const KestrinError& err) -> std::optional<Action> {
                              return Action::InjectFailed{s, p, failure(err)};
                            }});
        } else if constexpr (std::is_same_v<E, Effect::Kill>) {
          call(engine, Work{[s = e.session, remote = e.remote](const KestrinApi& api) -> std::optional<Action> {
                              // When this call throws, the task row is left alone and KillFailed
                              // follows. With `remote` false only the row is tidied, and KillDone
                              // still follows.
                              if (remote) api.kill(s);
                              // The inner try keeps a failed tidy-up from reporting a completed
                              // kill as KillFailed.
                              try {
                                api.kill_task_row(s);
                              } catch (const abi::__forced_unwind&) {
                                throw;
                              } catch (...) {
                                // The task row is tidied on a best-effort basis.
                              }
                              return Action::KillDone{s};
                            },
                            [s = e.session](const KestrinError& err) -> std::optional<Action> {
                              return Action::KillFailed{s, failure(err)};
                            }});
        } else if constexpr (std::is_same_v<E, Effect::WakeAll>) {
          call(engine, Work{[](const KestrinApi& api) -> std::optional<Action> {
                              api.account_mgr_action("wake-all", std::nullopt);
                              return Action::WakeAllDone{true};
                            },
                            [](const KestrinError&) -> std::optional<Action> { return Action::WakeAllDone{false}; }});
        } else if constexpr (std::is_same_v<E, Effect::FetchList>) {
          call(engine, Work{[](const KestrinApi& api) -> std::optional<Action> {
                              // The decoded response is dropped and no action follows, so this
                              // call does not change the model by itself.
                              api.get_json<SessionListResponse>("GET", "/api/sessions");
                              return std::nullopt;
                            },
                            nothing});
        } else if constexpr (std::is_same_v<E, Effect::OpenGateSession>) {
          call(engine, Work{[id = e.id](const KestrinApi& api) -> std::optional<Action> {
                              return Action::GateSessionOpened{api.open_gate_session(id).session};
                            },
                            [](const KestrinError& err) -> std::optional<Action> {
                              if (std::holds_alternative<KestrinError::Api>(err.value))
                                return Action::GateSessionFailed{failure(err)};
                              return Action::GateSessionFailed{std::nullopt};
                            }});
        } else if constexpr (std::is_same_v<E, Effect::Later>) {
          // The delay counts from the engine's clock at this moment, not from the message's stamp;
          // the timer thread compares against the same clock.
          schedule(engine->now(), std::move(e.action), e.after_ms);
        } else if constexpr (std::is_same_v<E, Effect::SaveState>) {
          save_state(std::move(e.frame));
        } else if constexpr (std::is_same_v<E, Effect::WritePref>) {
          // Serves writes passed to `run` directly. Those made by a reduction were already taken
          // out by `accept`, and without a reduction there is no version to give.
          prefs_writer_.put(std::nullopt, std::move(e.key), std::move(e.value));
        } else if constexpr (std::is_same_v<E, Effect::Report>) {
          call(engine, Work{[w = e.what, d = e.detail](const KestrinApi& api) -> std::optional<Action> {
                              // A failed report maps to nothing, so it cannot set off another
                              // report.
                              api.report_error("kestrin", w, d);
                              return std::nullopt;
                            },
                            nothing});
        }
      },
      effect.value);
}

void LiveExecutor::accept(std::vector<Effect>& effects, uint64_t version) {
  // The predicate hands each write over and marks it for removal in one pass; the other effects
  // keep their order. All writes of one reduction carry the same version.
  std::erase_if(effects, [&](Effect& effect) {
    auto* write = std::get_if<Effect::WritePref>(&effect.value);
    if (write) prefs_writer_.put(version, std::move(write->key), std::move(write->value));
    return write != nullptr;
  });
}

bool LiveExecutor::start(const std::shared_ptr<Engine>& engine) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard guard(state_socket_lock_);
    if (stop_flag_ && !stop_flag_->load()) return false;  // already started
    // A new flag instead of clearing the old one: threads of an earlier start may not have noticed
    // their stop yet, and clearing their flag would set them going again.
    flag = std::make_shared<std::atomic<bool>>(false);
    stop_flag_ = flag;
  }
  std::weak_ptr<Engine> weak = engine;
  // The heap is not emptied by a stop, so entries still pending are left for the thread of the
  // next start.
  auto timers = timers_;
  spawn([timers, flag, weak]() { timer_thread(timers, flag, weak); });
  spawn([flag, weak]() {
    loop_thread(*flag, kTickIntervalMs, [&weak]() { return dispatch_weak(weak, Action::Tick{}); }, weak);
  });
  auto api = api_;
  spawn([flag, weak, api]() {
    loop_thread(
        *flag, kTaskPollIntervalMs,
        [&weak, &api]() {
          try {
            auto tasks = api->get_json<SessionTasksResponse>("GET", "/api/sessions/task");
            return dispatch_weak(weak, Action::HealTasks{std::move(tasks.heal_tasks)});
          } catch (const abi::__forced_unwind&) {
            throw;
          } catch (...) {
            // A failed poll must not end the loop, so it reports only whether the engine still
            // exists and the next interval tries again.
            return !weak.expired();
          }
        },
        weak);
  });
  auto stream = StateStream::start(api_, std::make_shared<StateToStore>(weak));
  std::optional<vesk::kit::ffi::Ref<StateStream>> previous;
  {
    std::lock_guard guard(state_socket_lock_);
    // The stream was started without the lock, so a stop may have run meanwhile and found no
    // stream to take. This start's own flag tells, even if another start has since replaced
    // `stop_flag_`.
    if (flag->load()) {
      previous = std::move(stream);  // a stop came first: this stream is not kept
    } else {
      previous = std::exchange(state_socket_, std::move(stream));
    }
  }
  // `previous` is released here, outside the lock: releasing its last handle halts it.
  return true;
}

void LiveExecutor::stop() {
  std::optional<vesk::kit::ffi::Ref<StateStream>> stream;
  {
    std::lock_guard guard(state_socket_lock_);
    // Threads are told to end but not waited for: the loops notice between slices, or after a step
    // that is still running.
    if (stop_flag_) stop_flag_->store(true);
    stream = std::exchange(state_socket_, std::nullopt);
  }
  // Cuts short the timer thread's wait, so it need not sleep out its time before seeing the flag.
  timers_->wake.notify_all();
  // `stream` is released here, outside the lock: releasing its last handle halts the socket without waiting for
  // its thread, so a token request in flight or a listener waiting on this thread cannot hold stop up.
}

}  // namespace kestrin::runtime
