/*
 * Fills in the dark and the light palette as ARGB words, alpha in the top byte. Both take their
 * ANSI colours from one shared list, which ansi_rgb reads by index.
 */
#include "src/terminal/render/palette.h"

namespace kestrin::terminal_render {
namespace {

std::vector<uint32_t> theme_ansi() {
  // Indexes 0 to 7 are the normal colours and 8 to 15 the bright ones; the two rows differ only in
  // their first and last entries.
  return {0xFF45475A, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF89B4FA, 0xFFF5C2E7, 0xFF94E2D5, 0xFFBAC2DE,
          0xFF585B70, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF89B4FA, 0xFFF5C2E7, 0xFF94E2D5, 0xFFA6ADC8};
}

}  // namespace

TerminalPalette palette_dark() {
  TerminalPalette p;
  p.plan_sel = 0xFFCBA6F7;
  p.plan_sel_text = 0xFFCDD6F4;
  p.plan_hint = 0x47E8DCC4;
  p.plan_yn = 0x61E8DCC4;
  p.error = 0xFFF38BA8;
  p.success = 0xFFA6E3A1;
  p.warn = 0xFFF9E2AF;
  p.path = 0xFF94E2D5;
  p.code = 0xFF89B4FA;
  // The colour of code at alpha 0x14 (20 of 255, about 8%), so a change to one needs the same
  // change to the other.
  p.code_bg = 0x1489B4FA;
  p.bold = 0xFFCDD6F4;
  p.violet = 0xFFCBA6F7;
  p.question = 0xFF89DCEB;
  p.unsel = 0x6BE8DCC4;
  p.hr_border = 0x1AE8DCC4;
  p.code_fence_bg = 0x47000000;
  p.code_fence_border = 0x4089B4FA;
  p.code_lang = 0x8089B4FA;
  p.table_hdr_bg = 0x14E8DCC4;
  p.table_border = 0x33E8DCC4;
  p.table_border_light = 0x26E8DCC4;
  p.header_color = 0xFFCDD6F4;
  p.header_border = 0x1FCDD6F4;
  p.text = 0xFFE8DCC4;
  p.background = 0xFF1E1E2E;
  p.ansi = theme_ansi();
  return p;
}

// Sets the same fields as palette_dark; a field added there needs a value here too.
TerminalPalette palette_light() {
  TerminalPalette p;
  p.plan_sel = 0xFF5B21B6;
  p.plan_sel_text = 0xFF1C1917;
  p.plan_hint = 0x47292524;
  p.plan_yn = 0x61292524;
  p.error = 0xFFB91C1C;
  p.success = 0xFF15803D;
  p.warn = 0xFFB45309;
  p.path = 0xFF0F766E;
  p.code = 0xFF1D4ED8;
  p.code_bg = 0x0F1D4ED8;
  p.bold = 0xFF1C1917;
  p.violet = 0xFF5B21B6;
  p.question = 0xFF0E7490;
  p.unsel = 0x61292524;
  p.hr_border = 0x1F292524;
  p.code_fence_bg = 0x0A000000;
  p.code_fence_border = 0x381D4ED8;
  p.code_lang = 0x731D4ED8;
  p.table_hdr_bg = 0x0A000000;
  p.table_border = 0x2E292524;
  p.table_border_light = 0x1F292524;
  p.header_color = 0xFF292524;
  p.header_border = 0x1F292524;
  p.text = 0xFF292524;
  p.background = 0xFFF4F1E8;
  p.ansi = theme_ansi();
  return p;
}

uint32_t ansi_rgb(const TerminalPalette& palette, std::size_t i) {
  // An index past the list gives the same 0 as a black entry would, so callers cannot tell them
  // apart.
  return i < palette.ansi.size() ? palette.ansi[i] & 0xFFFFFFu : 0u;
}

}  // namespace kestrin::terminal_render
