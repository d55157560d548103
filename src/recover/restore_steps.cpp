/*
 * Builds the wording of a restore and sets it on a small printable card. The card is one
 * self-contained HTML string: fixed inline styles, the numbered steps, the closing sentence and,
 * when known, a line naming the image. Steps and closing text come from the same functions other
 * callers can use, so a change of wording there also changes the card.
 */
#include "src/recover/restore_steps.h"

#include "src/recover/restore_image.h"

namespace kestrin::recover {
namespace {

// Padding counts inside the fixed body size, leaving 85.6 - 2 x 3.6 = 78.4 mm for text across;
// longer steps use up height.
constexpr std::string_view kStyle =
    "@page{size:85.6mm 54mm;margin:0}"
    "html,body{margin:0;padding:0}"
    "body{width:85.6mm;height:54mm;box-sizing:border-box;padding:3.2mm 3.6mm;"
    "font-family:Menlo,'DejaVu Sans Mono',monospace;color:#111;background:#fff}"
    "h1{font-size:7.5pt;letter-spacing:.12em;margin:0 0 1.6mm}"
    "ol{margin:0;padding-left:4mm}"
    "li{font-size:6.6pt;line-height:1.3;margin:0 0 .9mm}"
    "p{font-size:5.6pt;margin:1.2mm 0 0;color:#333}"
    ".id{font-size:5pt;color:#555;margin-top:1mm;word-break:break-all}";

}  // namespace

namespace restore_steps_detail {

// Works in a single pass over the input, so the ampersand that begins a replacement is not itself
// escaped again.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace restore_steps_detail

std::vector<std::string> restore_steps() {
  return {
      "Phone: open Kestrin, tap Recover, plug in a stick, then tap Write.",
      "Plug the stick into the new server and switch it on.",
      "Check the disk shown on screen is the right one, then tap your YubiKey.",
      "Only if it asks: plug in the Rozidar drive.",
  };
}

std::string restore_steps_then() {
  return "Then wait. Progress shows on the server screen and in Kestrin, ending with \"Restored - system live\".";
}

std::string restore_card_html(std::optional<std::string> version, std::optional<std::string> sha256) {
  using restore_steps_detail::esc;
  std::string html = R"(<!doctype html><html lang="en-GB"><head><meta charset="utf-8"><title>VESK restore card</title><style>)";
  html += kStyle;
  html += "</style></head><body><h1>VESK RESTORE</h1><ol>";
  for (const std::string& step : restore_steps()) html += "<li>" + esc(step) + "</li>";
  html += "</ol><p>" + esc(restore_steps_then()) + "</p>";
  // Needs both values: a version without a hash, or the reverse, leaves the line out.
  if (version && sha256) {
    html += "<p class=\"id\">image " + esc(*version) + " \u00b7 " + esc(restore_image::short_hash(*sha256)) + "</p>";
  }
  html += "</body></html>";
  return html;
}

}  // namespace kestrin::recover
