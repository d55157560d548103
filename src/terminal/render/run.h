// A run of collected output lines of one kind, with the blank-line rules of a
// technical block: after every heading, rule, table or fence the next text
// begins with one blank line, and a blank last line is dropped.
#pragma once

#include <optional>
#include <vector>

namespace kestrin::terminal_render {

// `Traits` gives `static bool blank(const Item&)` and `static Item empty()`
// (a plain blank line).
template <class Item, class Traits>
class Run {
 public:
  // Unless this is the block's first line, the pending entry joins the list.
  void add(Item item, bool first_line) {
    if (!first_line) entries_.push_back(std::move(pending_));
    pending_ = std::move(item);
  }

  void close_pending(bool first_line) {
    if (!first_line) entries_.push_back(std::move(pending_));
    pending_.reset();
  }

  // The collected lines: gaps become blank lines, a lone gap or blank gives
  // nothing, and a gap or blank at the end is dropped.
  std::vector<Item> drain() {
    entries_.push_back(std::move(pending_));
    pending_.reset();
    std::vector<Item> out;
    const auto blank = [](const std::optional<Item>& e) { return !e || Traits::blank(*e); };
    if (entries_.size() == 1 && blank(entries_[0])) {
      entries_.clear();
      return out;
    }
    if (blank(entries_.back())) entries_.pop_back();
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(blank(e) ? Traits::empty() : std::move(*e));
    entries_.clear();
    return out;
  }

 private:
  std::optional<Item> pending_;  // none is a gap
  std::vector<std::optional<Item>> entries_;
};

}  // namespace kestrin::terminal_render
