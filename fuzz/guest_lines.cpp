// The restore VM runner's readers of the guest's consoles: the input is cut into reads at every 0xFE byte and
// fed to the control reader (with a small limit, so that drops happen) and the console reader; every console
// line goes through the drive-fault test.
#include "fuzz/fuzz_input.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "main/guest_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::rozidar_vm;
  const auto text = kestrin_fuzz::text_of(data, size);
  ControlLines control(64);
  ConsoleLines console(64);
  std::vector<control::Event> events;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t cut = text.find('\xFE', start);
    if (cut == std::string_view::npos) cut = text.size();
    control.feed(text.substr(start, cut - start), events);
    console.feed(text.substr(start, cut - start), lines);
    start = cut + 1;
  }
  for (const auto& event : events) {
    if (auto* exit = std::get_if<control::Exit>(&event); exit && (exit->code < 0 || exit->code > 255)) {
      kestrin_fuzz::broken("an exit code outside 0-255");
    }
    if (auto* line = std::get_if<control::Line>(&event)) {
      if (!vesk::kit::utf8::is_valid(line->text) || line->text.find('\n') != std::string::npos) {
        kestrin_fuzz::broken("a control line that is not one line of UTF-8");
      }
    }
  }
  for (const auto& line : lines) {
    auto fault = drive_fault(line);
    if (fault && (vesk::kit::unicode::char_count(*fault) > 200 || !vesk::kit::utf8::is_valid(*fault))) {
      kestrin_fuzz::broken("a fault text over 200 characters or not UTF-8");
    }
    exit_code_of(line);
  }
  return 0;
}
