/*
 * Checks that words of plain characters pass through unchanged, while other text, the empty one
 * included, comes back in single quotes.
 */
#include <gtest/gtest.h>

#include "kit/text/sh_quote.h"

namespace vesk::kit {
namespace {

TEST(ShQuote, PlainWordsStayAndEverythingElseIsQuoted) {
  struct Row {
    std::string text, expect;
  };
  // A shell has no escape inside single quotes, so each quote closes the run, adds \' and opens a
  // new one.
  const Row rows[] = {
      {"claude3", "claude3"},
      {"/a/b.c_d-e+f=g:h,i@j", "/a/b.c_d-e+f=g:h,i@j"},
      {"", "''"},
      {"a b", "'a b'"},
      {"~", "'~'"},
      {"$HOME", "'$HOME'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& row : rows) EXPECT_EQ(sh_quote(row.text), row.expect) << row.text;
}

}  // namespace
}  // namespace vesk::kit
