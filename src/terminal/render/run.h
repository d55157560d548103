// A run of collected output lines of one kind, with the blank-line rules of a
// technical block: after every heading, rule, table or fence the next text
// begins with one blank line, and a blank last line is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrin::terminal_render {

// `Traits` gives `static bool blank(const Item&)` and `static Item empty()`
// (a plain blank line). The lines go straight to `out` as they are settled,
// so a run of many lines holds no second list of them.
template <class Item, class Traits>
class Run {
 public:
  explicit Run(std::vector<Item>& out) : out_(out) {}

  // Unless this is the block's first line, the pending entry joins the list.
  void add(Item item, bool first_line) {
    if (!first_line) put(std::move(pending_));
    pending_ = std::move(item);
  }

  void close_pending(bool first_line) {
    if (!first_line) put(std::move(pending_));
    pending_.reset();
  }

  // Ends the run in `out`: gaps are blank lines, and a gap or blank at the end
  // (a lone one included) is dropped.
  void drain() {
    put(std::move(pending_));
    pending_.reset();
    if (put_ > 0 && Traits::blank(out_.back())) out_.pop_back();
    put_ = 0;
  }

 private:
  // A gap, or a blank item, is written as the plain blank line.
  void put(std::optional<Item> entry) {
    out_.push_back(entry && !Traits::blank(*entry) ? std::move(*entry) : Traits::empty());
    ++put_;
  }

  std::vector<Item>& out_;
  std::optional<Item> pending_;  // none is a gap
  std::size_t put_ = 0;          // lines this run has put in `out` since it was last drained
};

}  // namespace kestrin::terminal_render
