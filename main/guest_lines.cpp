/*
 * Turns raw console bytes into lines and gives some of them a meaning. Both readers keep an
 * unfinished line between calls and share take_lines, so a line may arrive in pieces of whatever
 * size. Control lines become events, while console lines are only decoded, and drive_fault judges
 * a line separately.
 */
#include "main/guest_lines.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::array<std::string_view, 5> drive_fault_words = {
    "IO failure", "Detected aborted journal", "Remounting filesystem read-only", "I/O error, dev vd",
    "Buffer I/O error on dev vd"};
constexpr std::size_t fault_text_chars = 200;

std::string_view trim_any(std::string_view text, std::string_view characters) {
  const std::size_t start = text.find_first_not_of(characters);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(characters) - start + 1);
}

std::optional<std::int32_t> read_int32(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is taken off by hand and the digit test
  // keeps "+-5" out. A value that does not fit 32 bits gives none.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && (text.front() < '0' || text.front() > '9'))) return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends `bytes` to `pending` and takes every whole line out of it, in order; only the new bytes are searched.
template <typename OnLine>
void take_lines(std::string& pending, std::string_view bytes, OnLine on_line) {
  std::size_t start = 0;
  const std::size_t old_size = pending.size();
  pending.append(bytes);
  // With "VESK-RE" pending and "ADY\nx" arriving, the search starts at 7 and finds the line feed
  // at 10; the line is "VESK-READY", start becomes 11 and "x" stays pending.
  for (std::size_t lf = pending.find('\n', old_size);  lf != std::string::npos; lf = pending.find('\n', start)) {
    on_line(std::string_view(pending).substr(start, lf - start));
    start = lf + 1;
  }
  pending.erase(0, start);
}

}  // namespace

std::string decode_line(std::string_view bytes) { return kit::utf8::lossy(bytes); }

int exit_code_of(std::string_view line) {
  // "VESK-EXIT 12" gives 12 and "VESK-EXIT 300" gives 70. substr throws on a start past the end,
  // hence the min for short lines.
  auto number = read_int32(trim_any(line.substr(std::min<std::size_t>(10, line.size())), " \t"));
  return number && *number >= 0 && *number <= 255 ? *number : unreadable_exit;
}

std::optional<std::string> drive_fault(std::string_view line) {
  const std::string_view trimmed = kit::unicode::trim(line);
  // The whole trimmed line is searched, so a word beyond the 200th character still counts although
  // the returned text is cut before it.
  for (std::string_view word : drive_fault_words) {
    if (trimmed.find(word) != std::string_view::npos) {
      return std::string(kit::unicode::first_chars(trimmed, fault_text_chars));
    }
  }
  return std::nullopt;
}

void ControlLines::feed(std::string_view bytes, std::vector<control::Event>& events) {
  take_lines(pending_, bytes, [&](std::string_view raw) {
    std::string line = decode_line(raw);
    const std::string_view text = trim_any(line, "\r");
    if (text == "VESK-READY") {
      events.emplace_back(control::Ready{});
    } else if (text.starts_with("VESK-EXIT ")) {
      events.emplace_back(control::Exit{exit_code_of(text)});
    } else {
      events.emplace_back(control::Line{std::string(text)});
    }
  });
  // Tested after the whole lines are taken out, so only the unfinished rest counts towards the
  // limit.
  if (pending_.size() > limit_) pending_.clear();
}

void ConsoleLines::feed(std::string_view bytes, std::vector<std::string>& lines) {
  take_lines(pending_, bytes, [&](std::string_view raw) { lines.push_back(decode_line(raw)); });
  if (pending_.size() > limit_) pending_.clear();
}

}  // namespace vesk::rozidar_vm
