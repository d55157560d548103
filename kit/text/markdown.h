// Chat markdown: message text into blocks and styled inline runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/text/markdown.api.h"

namespace vesk::kit::markdown {

MdRun plain(std::string text);

std::vector<std::string> cells(std::string_view line);
std::optional<std::string> image_url(std::string_view line);
std::optional<MdBlock> file_link(std::string_view line);
std::vector<MdRun> linked(std::string_view text, bool bold, bool italic);
std::vector<MdRun> inline_runs(std::string_view line);
// The list starting at lines[first], and the index of the first line after it.
std::pair<MdBlock, std::size_t> list(const std::vector<std::string_view>& lines, std::size_t first);
std::vector<MdBlock> parse_blocks(std::string_view text);
std::vector<MdRun> parse_runs(std::string_view text);

// The runs of a whole text as `parse_runs` reads them, kept as places in the text it owns rather than as records:
// twelve bytes a run and nothing for a line break, where a record with its strings takes some eighty. Written
// across the boundary as those records are, one at a time.
class RunList {
 public:
  // A text of 4 GiB or more is refused (std::length_error): a place is kept in 32 bits.
  explicit RunList(std::string text);

  std::size_t size() const { return pieces_.size() + line_breaks_; }
  std::vector<MdRun> records() const;

  // The runs in order, each made into the one record given, whose strings are reused.
  class Walk {
   public:
    explicit Walk(const RunList& list) : list_(list) {}
    bool next(MdRun& run);

   private:
    const RunList& list_;
    std::size_t piece_ = 0;
    std::size_t searched_ = 0;  // the line breaks before here have been given
    std::size_t feed_ = 0;      // the first line feed at or after searched_ (the text's end for none), once known
    bool feed_known_ = false;
  };

  // A run other than a line break: a line break's run is given for every line feed of the text, between the runs
  // before it and after it.
  struct Piece {
    enum class Kind : std::uint8_t { Text, Address, Link, Bullet };
    std::uint32_t from;
    std::uint32_t to;  // a link's: the end of its target
    Kind kind;
    std::uint8_t style;
  };

 private:
  void make(const Piece& piece, MdRun& run) const;

  std::string text_;
  std::vector<Piece> pieces_;
  std::size_t line_breaks_ = 0;
};

}  // namespace vesk::kit::markdown

namespace vesk::kit::ffi {
template <>
struct Codec<markdown::RunList> {
  static void write(Writer& w, const markdown::RunList& runs);
};
}  // namespace vesk::kit::ffi

namespace vesk::kit {

std::vector<MdBlock> markdown_blocks(const std::string& text);
std::vector<MdRun> markdown_inline(const std::string& line);
markdown::RunList markdown_runs(std::string text);
// The export: the run list written as its records are, without making them all at once.
ffi::Encoded<std::vector<MdRun>> markdown_runs_written(std::string text);

}  // namespace vesk::kit
