// The YubiKey plugin's error texts in the screen's words, and the tries left they state.
#include <gtest/gtest.h>

#include "src/recover/yubikey_unlock.h"

namespace {

using kestrin::recover::yubikey_unlock::describe;
using kestrin::recover::yubikey_unlock::tries_left;

// Only the serial mismatch sentence quotes this number; the other rows pass it to describe and
// their words leave it out.
constexpr std::uint32_t kSerial = 15482391;
const std::string kLocked =
    "The YubiKey's PIN is locked after too many wrong tries. Use the paper recovery sheet below instead.";

// The marker is lower-case "tries:". Spaces and tabs after it are skipped and digits are read up
// to the first other character, so "tries:\t 07 then tries: 9" gives 7 from the first marker. A
// sign is not a digit, so -1 gives nothing.
TEST(YubiKeyWords, TriesLeftReadsTheNumberAfterTheMarker) {
  struct Row {
    const char* error;
    std::optional<std::int32_t> tries;
  };
  // 2147483647 is the largest int32; one more must give nullopt instead of a wrapped, wrong count.
  const Row rows[] = {
      {"wrong PIN (tries: 3)", 3},
      {"tries:3x", 3},
      {"tries:\t 07 then tries: 9", 7},
      {"tries:", std::nullopt},
      {"tries:-1", std::nullopt},
      {"tries:x", std::nullopt},
      {"tries: 2147483647", 2147483647},
      {"tries: 2147483648", std::nullopt},
      {"tries: 99999999999999999999", std::nullopt},
      {"no count here", std::nullopt},
      {"Tries: 3", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(tries_left(row.error), row.tries) << row.error;
}

// "PIN BloCKed (tries: 2)" pins the order: the locked words win over the count, and "blocked"
// matches in any case. "timed out" in lower case misses its rule and falls to the general
// sentence.
TEST(YubiKeyWords, EachRuleHasItsWordsFirstMatchWinning) {
  const std::string long_text = "Unexpected: " + std::string(200, 'x');
  std::string multibyte;
  // Each é is two bytes in UTF-8, so the cut at 160 characters keeps 320 bytes. A cut counted in
  // bytes would keep only 80 of them.
  for (int i = 0; i < 200; ++i) multibyte += "é";
  struct Row {
    const char* name;
    std::string error;
    std::string words;
  };
  const Row rows[] = {
      {"one try", "wrong PIN, tries: 1", "Wrong PIN. 1 try left before the YubiKey locks: check it before trying again."},
      {"two tries", "wrong PIN, tries: 2", "Wrong PIN. 2 tries left before the YubiKey locks: check it before trying again."},
      {"no tries", "wrong PIN, tries: 0", kLocked},
      {"PinLocked", "PinLocked", kLocked},
      {"blocked with tries left", "PIN BloCKed (tries: 2)", kLocked},
      {"timed out", "Timed out waiting for YubiKey", "The YubiKey was not plugged in in time. Plug it in, then try again."},
      {"could not find", "Could not find YubiKey", "Could not reach the YubiKey. Unplug it, plug it back in, then try again."},
      {"could not open", "Could not open connection", "Could not reach the YubiKey. Unplug it, plug it back in, then try again."},
      {"did not match", "serial did not match", "This is not the YubiKey this guide is locked to (serial 15482391)."},
      {"PIN required", "A PIN is required", "Cancelled: no PIN was given."},
      {"failed to decrypt", "Failed to decrypt the stanza", "The YubiKey refused to open the file. If it was flashing, try again and touch it."},
      {"case-sensitive", "timed out", "The YubiKey could not open the file: timed out"},
      {"long", long_text, "The YubiKey could not open the file: " + long_text.substr(0, 160)},
      {"multi-byte", multibyte, "The YubiKey could not open the file: " + multibyte.substr(0, 320)},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(row.error, kSerial), row.words) << row.name;
  // With no serial known, the bracketed part is dropped and the sentence still ends properly.
  EXPECT_EQ(describe("serial did not match", std::nullopt), "This is not the YubiKey this guide is locked to.");
}

}  // namespace
