// The sign-link scanner.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "src/signing/sign_requests.h"

namespace kestrin::sign_requests {
namespace {

// Checks that ids picks the ids out of sign links in a text, lower-cased, without repeats and in
// order of first appearance. The first test covers single matching rules with short texts, and the
// second the same promises at scale, together with the limit argument.
TEST(SignRequestIds, ScansLeftToRight) {
  const std::string p = "zizizirirav://sign/";
  const std::string id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string caps = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string hex40(40, 'A');
  struct Row {
    std::string text;
    std::vector<std::string> want;
  };
  // An id is the 36 characters after the prefix, hex digits or dashes in whatever places, so 36
  // dashes count, 35 letters do not, and 40 letters give the first 36. The prefix itself is
  // case-sensitive. After a failed match the scan must still find a link that starts inside the
  // text just tried, as in the row with a lone "b".
  const Row rows[] = {
      {"", {}},
      {"no link here", {}},
      {p + id, {id}},
      {"see " + p + caps + " and " + p + id, {id}},
      {"ZIZIZIRIRAV://sign/" + id, {}},
      {p + std::string(35, 'a') + " ", {}},
      {p + hex40, {std::string(36, 'a')}},
      {p + std::string(36, '-'), {std::string(36, '-')}},
      {p + "b" + p + id, {id}},
      {p + std::string(36, 'b') + p + id + "," + p + std::string(36, 'b'), {std::string(36, 'b'), id}},
  };
  for (const auto& row : rows) EXPECT_EQ(ids(row.text), row.want) << row.text;
}

// Forty thousand distinct links, each then repeated in capitals: every id once, in order of first appearance; with
// a limit the scan stops at that many distinct ids.
TEST(SignRequestIds, ManyDistinctIdsOnceEachInOrder) {
  const auto id_of = [](int n) {
    // Twelve digits and the closing zero fill the buffer exactly. The largest number used is
    // 39,999 * 7919 = 316,752,081, which fits both an int and the twelve digits.
    char hex[13];
    std::snprintf(hex, sizeof hex, "%012x", n);
    return std::string("0f8e2c1a-3b4d-4e5f-8a9b-") + hex;
  };
  std::string text;
  std::vector<std::string> want;
  for (int n = 0; n < 40'000; ++n) {
    want.push_back(id_of(n * 7919));
    text += "zizizirirav://sign/" + want.back() + " ";
  }
  // Every third link comes again in capitals and must add nothing, since it lower-cases to an id
  // already seen.
  for (int n = 0; n < 40'000; n += 3) {
    std::string caps = id_of(n * 7919);
    for (char& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text += "zizizirirav://sign/" + caps + "\n";
  }
  EXPECT_EQ(ids(text), want);
  EXPECT_EQ(ids(text, 2), (std::vector<std::string>{want[0], want[1]}));
  EXPECT_EQ(ids(text, 0), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace kestrin::sign_requests
