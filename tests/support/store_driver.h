// Runs the session store's reducer the way the runtime does: each message is stamped,
// and every Effect::Later comes back as its own message when it falls due.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/store/print.h"
#include "src/store/reduce.h"

namespace kestrin_test {

using kestrin::Action;
using kestrin::store::Effect;
using kestrin::store::Effects;
using kestrin::store::Model;

class StoreDriver {
 public:
  explicit StoreDriver(Model model = Model{}) : model_(std::move(model)) {}

  // Delivers the timers due by `at`, then the action; returns the action's own effects.
  Effects dispatch(int64_t at, Action action) {
    advance_to(at);
    return run(at, std::move(action));
  }

  // Delivers, in due order, every timer due by `at`; returns their effects.
  Effects advance_to(int64_t at) {
    Effects all;
    while (!timers_.empty() && timers_.begin()->first.first <= at) {
      auto node = timers_.extract(timers_.begin());
      for (auto& e : run(node.key().first, std::move(node.mapped()))) all.push_back(std::move(e));
    }
    return all;
  }

  const Model& model() const { return model_; }
  Model& model() { return model_; }
  size_t pending_timers() const { return timers_.size(); }

 private:
  Effects run(int64_t at, Action action) {
    Effects effects = kestrin::store::reduce(model_, kestrin::store::Stamped{std::move(action), at});
    for (const auto& e : effects) {
      if (const auto* later = std::get_if<Effect::Later>(&e.value)) {
        timers_.emplace(std::make_pair(at + later->after_ms, order_++), later->action);
      }
    }
    return effects;
  }

  Model model_;
  std::map<std::pair<int64_t, uint64_t>, Action> timers_;  // (due, arrival) → action
  uint64_t order_ = 0;
};

// The fields in which two models differ, each with both values; empty when equal.
inline std::string model_diff(const Model& got, const Model& want) {
  std::ostringstream os;
  auto field = [&](const auto& f) {
    if (got.*f.member == want.*f.member) return;
    os << "\n  " << f.name << ": got ";
    kestrin::store::print::put(os, got.*f.member);
    os << "\n  " << f.name << ": want ";
    kestrin::store::print::put(os, want.*f.member);
  };
  std::apply([&](const auto&... f) { (field(f), ...); }, Model::fields());
  return os.str();
}

}  // namespace kestrin_test
