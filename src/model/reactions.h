// Reactions on chat messages: the picker's emoji and the pure rules every shell shares.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/model/reactions.api.h"

namespace kestrin::reactions {

inline constexpr std::string_view kThumbsUp = "\xF0\x9F\x91\x8D";    // U+1F44D
inline constexpr std::string_view kPin = "\xF0\x9F\x93\x8C";         // U+1F4CC
inline constexpr std::string_view kThumbsDown = "\xF0\x9F\x91\x8E";  // U+1F44E

// White space collapsed to single spaces, at most 160 characters ("…" ends a cut text).
std::string excerpt(std::string text);
// Per message id in first-seen order, each emoji once in first-seen order.
std::vector<std::pair<std::string, std::vector<std::string>>> grouped(const std::vector<ChatReaction>& list);
std::vector<MessageReactions> grouped_records(std::vector<ChatReaction> list);
// A message's emoji after the owner taps `tapped`: taken away when present,
// otherwise added with its opposite removed.
std::vector<std::string> toggled(std::vector<std::string> current, std::string tapped);
std::optional<std::string> opposite(std::string_view emoji);
// "⏳" for "working", "👀" for "received".
std::optional<std::string> lifecycle(std::optional<std::string> status);
// A delivered thumbs-up or thumbs-down turn on the first line of `text`.
std::optional<ReactionTurn> turn_line(std::string text);
std::vector<std::string> picker();

}  // namespace kestrin::reactions
