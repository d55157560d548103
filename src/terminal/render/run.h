// A run of collected output lines of one kind, with the blank-line rules of a
// technical block: after every heading, rule, table or fence the next text
// begins with one blank line, and a blank last line is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace kestrin::terminal_render {

// `Traits` gives `static bool blank(const Item&)` and `static Item empty()`
// (a plain blank line); `Put` is called with each line as it is settled, so a
// run of many lines holds no list of them.
template <class Item, class Traits, class Put>
class Run {
 public:
  explicit Run(Put put) : put_(std::move(put)) {}

  // Unless this is the block's first line, the pending entry joins the list.
  void add(Item item, bool first_line) {
    if (!first_line) settle(std::move(pending_));
    pending_ = std::move(item);
  }

  void close_pending(bool first_line) {
    if (!first_line) settle(std::move(pending_));
    pending_.reset();
  }

  // Ends the run: gaps are blank lines, and a gap or blank at the end (a lone
  // one included) is dropped.
  void drain() {
    settle(std::move(pending_));
    pending_.reset();
    if (blanks_ > 0) --blanks_;
    put_blanks();
  }

 private:
  // A gap, or a blank item, is the plain blank line. Blank lines are only
  // counted until a line that is not blank follows them, so that the last one
  // of the run can be dropped without taking it back.
  void settle(std::optional<Item> entry) {
    if (!entry || Traits::blank(*entry)) {
      ++blanks_;
      return;
    }
    put_blanks();
    put_(std::move(*entry));
  }

  void put_blanks() {
    for (; blanks_ > 0; --blanks_) put_(Traits::empty());
  }

  Put put_;
  std::optional<Item> pending_;  // none is a gap
  std::size_t blanks_ = 0;       // blank lines settled and not put yet
};

}  // namespace kestrin::terminal_render
