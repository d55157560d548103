#pragma once
// The guest's two consoles read as lines: the control console's protocol words and the console's drive
// faults. Pure: bytes go in, what they mean comes out.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::rozidar_vm {

// Exit codes the guest may report; any other number ends the run as an unreadable one does.
inline constexpr int unreadable_exit = 70;

// Bytes up to a line feed decoded as UTF-8 (invalid sequences as U+FFFD).
std::string decode_line(std::string_view bytes);

// The code of a "VESK-EXIT " line: the text after its first ten characters, spaces and tabs trimmed, as a
// decimal number from 0 to 255; 70 otherwise.
int exit_code_of(std::string_view line);

// The console line's fault text (trimmed, at most 200 characters) when it holds a drive-fault word.
std::optional<std::string> drive_fault(std::string_view line);

namespace control {
struct Ready {};
struct Exit {
  int code;
};
struct Line {
  std::string text;
};
using Event = std::variant<Ready, Exit, Line>;
}  // namespace control

// The control console's reader: whole lines become events; the bytes after the last line feed wait for
// more and are dropped once they pass `limit`.
class ControlLines {
 public:
  static constexpr std::size_t default_limit = 1'048'576;
  explicit ControlLines(std::size_t limit = default_limit) : limit_(limit) {}

  // Appends `bytes` and adds the events of every line they complete to `events`.
  void feed(std::string_view bytes, std::vector<control::Event>& events);

 private:
  std::size_t limit_;
  std::string pending_;
};

// The console's reader: the lines of the console, not trimmed; the unfinished part is dropped once it
// passes `limit` after a read.
class ConsoleLines {
 public:
  static constexpr std::size_t default_limit = 65'536;
  explicit ConsoleLines(std::size_t limit = default_limit) : limit_(limit) {}

  void feed(std::string_view bytes, std::vector<std::string>& lines);

 private:
  std::size_t limit_;
  std::string pending_;
};

}  // namespace vesk::rozidar_vm
