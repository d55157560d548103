/*
 * Holds the rules for chat reactions as functions without shared state: shortening quoted text,
 * grouping and toggling emoji, and reading a reaction back from a message's text. Toggling relies
 * on the opposite pair, which links only the two thumbs.
 */
#include "src/model/reactions.h"

#include <algorithm>

#include "kit/text/unicode.h"

namespace kestrin::reactions {

namespace unicode = vesk::kit::unicode;

namespace {

constexpr std::size_t kExcerptChars = 160;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::string excerpt(std::string text) {
  std::string joined;
  for (std::string_view piece : unicode::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Exactly 160 characters pass whole; 161 are cut to 159 plus the ellipsis. Trimming the cut
  // keeps a space from standing before the ellipsis and can make the result shorter.
  if (unicode::char_count(joined) <= kExcerptChars) return joined;
  std::string cut(unicode::trim_end(unicode::first_chars(joined, kExcerptChars - 1)));
  cut += kEllipsis;
  return cut;
}

// Groups are found by linear search rather than through a map, which is what preserves first-seen
// order.
std::vector<std::pair<std::string, std::vector<std::string>>> grouped(const std::vector<ChatReaction>& list) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const ChatReaction& r : list) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == r.message_id; });
    if (g == groups.end()) {
      groups.push_back({r.message_id, {r.emoji}});
    } else if (std::find(g->second.begin(), g->second.end(), r.emoji) == g->second.end()) {
      g->second.push_back(r.emoji);
    }
  }
  return groups;
}

std::vector<MessageReactions> grouped_records(std::vector<ChatReaction> list) {
  std::vector<MessageReactions> out;
  for (auto& [id, emojis] : grouped(list)) out.push_back(MessageReactions{std::move(id), std::move(emojis)});
  return out;
}

std::optional<std::string> opposite(std::string_view emoji) {
  if (emoji == kThumbsUp) return std::string(kThumbsDown);
  if (emoji == kThumbsDown) return std::string(kThumbsUp);
  return std::nullopt;
}

// Tapping thumbs-down on a message with thumbs-up and a pin leaves the pin and thumbs-down, as the
// pin has no opposite. A new emoji goes to the end.
std::vector<std::string> toggled(std::vector<std::string> current, std::string tapped) {
  if (std::find(current.begin(), current.end(), tapped) != current.end()) {
    std::erase(current, tapped);
    return current;
  }
  if (auto other = opposite(tapped)) std::erase(current, *other);
  current.push_back(std::move(tapped));
  return current;
}

// An empty status equals neither word and gives none.
std::optional<std::string> lifecycle(std::optional<std::string> status) {
  if (status == "working") return "\xE2\x8F\xB3";        // U+23F3
  if (status == "received") return "\xF0\x9F\x91\x80";   // U+1F440
  return std::nullopt;
}

// Only a thumb at the very start of the line followed by " on: " counts; the five bytes of that
// separator are skipped and the rest is returned, even when empty. A carriage return is dropped
// only before a line feed.
std::optional<ReactionTurn> turn_line(std::string text) {
  if (text.empty()) return std::nullopt;
  std::string_view line(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  for (std::string_view emoji : {kThumbsUp, kThumbsDown}) {
    if (!line.starts_with(emoji)) continue;
    std::string_view rest = line.substr(emoji.size());
    if (rest.starts_with(" on: ")) return ReactionTurn{std::string(emoji), std::string(rest.substr(5))};
  }
  return std::nullopt;
}

std::vector<std::string> picker() { return {std::string(kThumbsUp), std::string(kPin), std::string(kThumbsDown)}; }

}  // namespace kestrin::reactions
