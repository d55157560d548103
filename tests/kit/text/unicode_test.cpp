/*
 * Checks the Unicode helpers on UTF-8 text and on single code points: character properties, case
 * mapping and folding, counting, cutting, trimming and splitting. Expected values are mostly
 * spelled as bytes, so the results do not depend on how the source file is encoded. Ill-formed
 * input is covered as well, since the helpers must give a defined answer for it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kit/text/unicode.h"

namespace {

using namespace vesk::kit;

TEST(Unicode, Properties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'})
    EXPECT_TRUE(unicode::is_white_space(c)) << static_cast<unsigned>(c);
  // The zero-width space U+200B and U+FEFF look blank but lack the White_Space property, so
  // trimming and splitting by that property would leave them in place.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'}) EXPECT_FALSE(unicode::is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(unicode::is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(unicode::is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(unicode::is_alphabetic(U'1'));
  EXPECT_TRUE(unicode::is_decimal_digit(U'7'));
  EXPECT_TRUE(unicode::is_decimal_digit(U'\u0663'));   // Arabic-Indic three
  EXPECT_FALSE(unicode::is_decimal_digit(U'\u00B2'));  // superscript two is No, not Nd
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(unicode::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // One letter may become two, so the result can be longer than the input. The literal is split
  // before "e" because a hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(unicode::to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(unicode::to_lower(""), "");
  // The full lower case of U+0130 is "i" with a combining dot; the overload for one code point can
  // return only the "i".
  EXPECT_EQ(unicode::to_lower(U'\u0130'), U'i');
  EXPECT_EQ(unicode::to_upper(U'q'), U'Q');
}

TEST(Unicode, CaseFolding) {
  // Folding differs from lowering: the long s is already lower case, yet folds to "s". The row
  // with a NUL gives its length, as a plain literal would end at the NUL.
  const std::pair<std::string, std::string> rows[] = {
      {"/Users/Ana/.SSH", "/users/ana/.ssh"},
      {"\xC5\xBF", "s"},                       // long s
      {"\xE2\x84\xAA", "k"},                  // Kelvin sign
      {"Stra\xC3\x9F" "e", "strasse"},         // full folding
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
      {std::string("a\0B", 3), std::string("a\0b", 3)},
      {"\xFF" "A", "\xFF" "a"},                 // an ill-formed byte passes through
  };
  for (const auto& [text, folded] : rows) EXPECT_EQ(unicode::fold_case(text), folded) << text;
}

TEST(Unicode, CountsAndCutsScalarValues) {
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  EXPECT_EQ(unicode::char_count(""), 0u);
  EXPECT_EQ(unicode::char_count("abc"), 3u);
  EXPECT_EQ(unicode::char_count(thumbs + thumbs + "a"), 3u);
  EXPECT_EQ(unicode::char_count("\xC3"), 1u);        // a lone lead byte is one character
  EXPECT_EQ(unicode::char_count("\xF0\x9F\x91"), 3u);  // a cut-off sequence: each byte counts
  // The limit counts characters, not bytes: two characters here are 4 + 1 = 5 bytes. A limit
  // beyond the end, as in the next check, gives the whole text.
  EXPECT_EQ(unicode::first_chars(thumbs + "x" + thumbs, 2), thumbs + "x");
  EXPECT_EQ(unicode::first_chars("ab", 5), "ab");
  EXPECT_EQ(unicode::chars("a\xC3\xA9" + thumbs), (std::vector<char32_t>{U'a', U'\u00E9', U'\U0001F44D'}));
  std::string out;
  unicode::append_utf8(out, U'\U0001F44D');
  // A surrogate is no scalar value and has no UTF-8 form, so U+FFFD (EF BF BD) is appended in its
  // place.
  unicode::append_utf8(out, 0xD800);
  EXPECT_EQ(out, thumbs + "\xEF\xBF\xBD");
}

TEST(Unicode, TrimsAndSplitsAtWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", em = "\xE2\x80\x83";
  EXPECT_EQ(unicode::trim(" \t" + nbsp + "working \n"), "working");
  EXPECT_EQ(unicode::trim(em + em), "");
  EXPECT_EQ(unicode::trim_start("  a "), "a ");
  EXPECT_EQ(unicode::trim_end("  a " + em), "  a");
  // A run of white space separates once, and none at either end yields an empty piece.
  EXPECT_EQ(unicode::split_white_space(" a\n\nb" + nbsp + "c  "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(unicode::split_white_space(" \r\n ").empty());
}

}  // namespace
