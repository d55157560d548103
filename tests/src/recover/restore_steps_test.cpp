// The restore procedure's words and the printable card.
#include <gtest/gtest.h>

#include "src/recover/restore_steps.h"

namespace {

using kestrin::recover::restore_card_html;

// Pins the wording of the restore steps and the exact HTML of the printable card. kHead holds the
// card up to the end of its closing paragraph, so an expected document is kHead, an optional id
// line and the closing tags. The comparison is byte for byte, so a change to the card's text or
// styling has to be made here too.
constexpr std::string_view kHead =
    R"(<!doctype html><html lang="en-GB"><head><meta charset="utf-8"><title>VESK restore card</title><style>)"
    "@page{size:85.6mm 54mm;margin:0}html,body{margin:0;padding:0}body{width:85.6mm;height:54mm;"
    "box-sizing:border-box;padding:3.2mm 3.6mm;font-family:Menlo,'DejaVu Sans Mono',monospace;color:#111;"
    "background:#fff}h1{font-size:7.5pt;letter-spacing:.12em;margin:0 0 1.6mm}ol{margin:0;padding-left:4mm}"
    "li{font-size:6.6pt;line-height:1.3;margin:0 0 .9mm}p{font-size:5.6pt;margin:1.2mm 0 0;color:#333}"
    ".id{font-size:5pt;color:#555;margin-top:1mm;word-break:break-all}</style></head><body><h1>VESK RESTORE</h1>"
    "<ol><li>Phone: open Kestrin, tap Recover, plug in a stick, then tap Write.</li>"
    "<li>Plug the stick into the new server and switch it on.</li>"
    "<li>Check the disk shown on screen is the right one, then tap your YubiKey.</li>"
    "<li>Only if it asks: plug in the Rozidar drive.</li></ol>"
    "<p>Then wait. Progress shows on the server screen and in Kestrin, ending with &quot;Restored - system "
    "live&quot;.</p>";

TEST(RestoreSteps, AreTheFourStepsAndTheClosingLine) {
  const auto steps = kestrin::recover::restore_steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2], "Check the disk shown on screen is the right one, then tap your YubiKey.");
  // The plain sentence has real quotation marks where the card has entities, so escaping belongs
  // to the card and not to the words.
  EXPECT_EQ(kestrin::recover::restore_steps_then(),
            "Then wait. Progress shows on the server screen and in Kestrin, ending with \"Restored - system live\".");
}

TEST(RestoreCard, IsTheGoldenDocumentWithTheIdOnlyWhenBothAreGiven) {
  // 16 + 32 + 16 gives 64 characters whose first and last eight differ, so the shortened id shows
  // which ends were kept.
  const std::string sha = "0123456789abcdef" + std::string(32, '5') + "fedcba9876543210";
  const std::string plain = std::string(kHead) + "</body></html>";
  EXPECT_EQ(restore_card_html(std::nullopt, std::nullopt), plain);
  EXPECT_EQ(restore_card_html("2026.12", std::nullopt), plain);
  EXPECT_EQ(restore_card_html(std::nullopt, sha), plain);
  EXPECT_EQ(restore_card_html("2026.12", sha),
            std::string(kHead) + "<p class=\"id\">image 2026.12 \u00b7 01234567\u2026" + "76543210</p></body></html>");
  // Angle brackets, the ampersand and the double quote are escaped, while the apostrophe passes
  // through. The next check shows the version getting the same treatment.
  EXPECT_EQ(kestrin::recover::restore_steps_detail::esc("a<b&\"c'>"), "a&lt;b&amp;&quot;c'&gt;");
  EXPECT_NE(restore_card_html("a<b&\"c'", sha).find("image a&lt;b&amp;&quot;c' \u00b7 "), std::string::npos);
}

}  // namespace
