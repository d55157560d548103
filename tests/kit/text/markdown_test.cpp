/*
 * Checks the markdown readers against tables of input and expected result, written in a short text
 * notation. The parsed blocks or runs pass through the render overloads, which build on one
 * another from a single run up to a block list, and the string they give is compared with the one
 * in the table. Each table's input also goes through the regular-expression oracle, and the two
 * structures must be equal. The closing tests check the cell splitter on plain strings and send
 * text through the exported functions, rendering what is decoded from their replies.
 */
#include "kit/text/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/text/media_host.h"
#include "kit/ffi/codec.h"
#include "vesk_client_kit.h"
#include "tests/support/ffi_support.h"
#include "tests/kit/text/markdown_oracle.h"

namespace {

using vesk::kit::MdBlock;
using vesk::kit::MdRun;
namespace markdown = vesk::kit::markdown;

// A compact notation for runs and blocks, so that tables read as what a shell draws:
// "a" plain, b"a" bold, i"a" italic, c"a" code, "a"->url linked (flags before the quote).
// Line feeds and carriage returns show as \n and \r.
std::string escaped(const std::string& text) {
  std::string out;
  // std::string(1, c) gives both conditionals the type std::string, so a literal and a single
  // character can share one expression. Quotes, tabs and other bytes pass through unchanged.
  for (const char c : text) out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return out;
}

// The flags come in the fixed order b, i, c, so a bold linked run reads b"see"->url. The link is
// printed raw; only the text is escaped.
std::string render(const MdRun& r) {
  std::string out = std::string(r.bold ? "b" : "") + (r.italic ? "i" : "") + (r.code ? "c" : "");
  out += '"' + escaped(r.text) + '"';
  if (r.link) out += "->" + *r.link;
  return out;
}

std::string render(const std::vector<MdRun>& runs) {
  std::string out;
  // An empty out marks the first run. That works because even a run with no text renders as two
  // quotes, while an empty list renders as nothing.
  for (const auto& r : runs) out += (out.empty() ? "" : " ") + render(r);
  return out;
}

template <class T>
std::string join(const std::vector<T>& items, const char* sep) {
  std::string out;
  // The unary plus promotes a narrow element such as a bool or a one-byte integer to int, so it
  // prints as a number.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + std::to_string(+items[i]);
  return out;
}

std::string render(const MdBlock& block) {
  // std::visit needs a call for every alternative of the block's value, so a new kind of block has
  // to get its own notation here. The calls use the run overloads of render, which must stay
  // declared above.
  struct Visitor {
    std::string operator()(const MdBlock::Paragraph& p) { return "P(" + render(p.runs) + ")"; }
    std::string operator()(const MdBlock::Heading& h) {
      return "H" + std::to_string(h.level) + "(" + render(h.runs) + ")";
    }
    std::string operator()(const MdBlock::ListItems& l) {
      std::string out = std::string(l.ordered ? "OL" : "UL") + " start=" + std::to_string(l.start);
      // Depths and kinds are printed only when present, so an expected string without them asserts
      // that the parser left both lists empty, as it does for the flat "- a\n- b".
      if (!l.depths.empty()) out += " depths=" + join(l.depths, ",");
      if (!l.ordered_at.empty()) out += " at=" + join(l.ordered_at, ",");
      for (const auto& item : l.items) out += " [" + render(item) + "]";
      return out;
    }
    std::string operator()(const MdBlock::Quote& q) { return "Q(" + render(q.runs) + ")"; }
    std::string operator()(const MdBlock::Code& c) { return "Code(" + c.lang + "|" + escaped(c.text) + ")"; }
    std::string operator()(const MdBlock::Table& t) {
      std::string out = "T(";
      for (const auto& cell : t.header) out += "[" + render(cell) + "]";
      for (const auto& row : t.rows) {
        // The slash opens each row, so a row's width shows apart from the header's. An empty cell
        // prints as [].
        out += " /";
        for (const auto& cell : row) out += "[" + render(cell) + "]";
      }
      return out + ")";
    }
    std::string operator()(const MdBlock::Rule&) { return "Rule"; }
    std::string operator()(const MdBlock::Image& i) { return "Img(" + i.url + ")"; }
    std::string operator()(const MdBlock::File& f) {
      // A missing label drops the last bar as well, which keeps it distinct from an empty label,
      // whose bar would remain.
      return "File(" + f.url + "|" + f.ext + (f.label ? "|" + *f.label : "") + ")";
    }
  };
  return std::visit(Visitor{}, block.value);
}

std::string render(const std::vector<MdBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += (out.empty() ? "" : " ; ") + render(b);
  return out;
}

struct Case {
  std::string input;
  std::string expected;
};

// The literal catches a mistake that parser and oracle share; comparing the blocks themselves
// catches a difference the notation would hide. EXPECT lets the remaining cases run after a
// failure.
void expect_blocks(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(render(markdown::parse_blocks(c.input)), c.expected) << "input: " << c.input;
    EXPECT_EQ(markdown::parse_blocks(c.input), vesk::kit::markdown_oracle::parse_blocks(c.input))
        << "input: " << c.input;
  }
}

const std::string kShare = "https://" + std::string(vesk::kit::media_host) + "/share/";

TEST(MarkdownBlocks, ParagraphsAndBlankText) {
  expect_blocks({
      {"", ""},
      {"\n  \n\t\n", ""},
      {"a\r\nb", R"(P("a b"))"},
      {"  a  \n b", R"(P("a b"))"},
      {"a\n\nb", R"(P("a") ; P("b"))"},
      {"a\n# h", R"(P("a") ; H1("h"))"},
  });
}

// A closing fence may carry a word, which is dropped: "```rust" ends the block and "b" becomes a
// paragraph. An unclosed fence runs to the end of the text, and four backticks open none.
TEST(MarkdownBlocks, Fences) {
  expect_blocks({
      {"```py\nx\n  y", R"(Code(py|x\n  y))"},
      {"```\na\n```rust\nb", R"(Code(|a) ; P("b"))"},
      {" ``` c++ \n\n**no**\n```", R"(Code(c++|\n**no**))"},
      {"````\nx", R"(P("```` x"))"},
      {"```", "Code(|)"},
  });
}

// A heading needs its hashes at the very start, at most six, and a space after them. A rule needs
// three equal marks, spaces allowed between, and is tried before a list: "- - -" is a rule, yet "*
// * x" is an item holding "* x".
TEST(MarkdownBlocks, HeadingsAndRules) {
  expect_blocks({
      {"####### x", R"(P("####### x"))"},
      {"#x", R"(P("#x"))"},
      {" # x", R"(P("# x"))"},
      {"# ", "H1()"},
      {"### **b** c", R"(H3(b"b" " c"))"},
      {"- - -", "Rule"},
      {"***", "Rule"},
      {"___", "Rule"},
      {" _ _ _ ", "Rule"},
      {"-*-", R"(P("-*-"))"},
      {"--", R"(P("--"))"},
      {"* * x", R"(UL start=1 ["* x"])"},
  });
}

// Three spaces may stand before the mark, four may not. A bare ">" adds no text and no second
// space, whereas a blank line splits the quote in two.
TEST(MarkdownBlocks, Quotes) {
  expect_blocks({
      {"> a\n>\n> b", R"(Q("a b"))"},
      {"> a\n\n> b", R"(Q("a") ; Q("b"))"},
      {">a\n   > *b*", R"(Q("a " i"b"))"},
      {"    > a", R"(P("> a"))"},
      {"> a\nb", R"(Q("a") ; P("b"))"},
  });
}

// The bar in the first line decides: "---" under "a | b" makes a table even with fewer columns,
// but under "a" it is a rule. Rows keep extra cells and are not cut to the header's width.
TEST(MarkdownBlocks, Tables) {
  expect_blocks({
      {"a | b\n--- | ---\n1 | 2 | 3", R"(T(["a"]["b"] /["1"]["2"]["3"]))"},
      {"| **a** | b |\n|:---|---:|\n| x || y |\nafter",
       R"(T([b"a"]["b"] /["x"][]["y"]) ; P("after"))"},
      {"a | b\nc", R"(P("a | b c"))"},
      {"a | b\n---\nc", R"(T(["a"]["b"]) ; P("c"))"},
      {"a\n---\nc", R"(P("a") ; Rule ; P("c"))"},
      {"a | b\n--- | ---\n\n1 | 2", R"(T(["a"]["b"]) ; P("1 | 2"))"},
  });
}

// Depth stops at 3, so the fifth level shares the fourth's. A start number must fit 32 bits:
// 4294967295 is kept, and one more falls back to 1. A continuation line needs two leading spaces;
// one space or a tab ends the list.
TEST(MarkdownBlocks, Lists) {
  expect_blocks({
      {"- a\n  - b\n    - c\n      - d\n        - e",
       R"(UL start=1 depths=0,1,2,3,3 at=0,0,0,0,0 ["a"] ["b"] ["c"] ["d"] ["e"])"},
      {"- a\n- b", R"(UL start=1 ["a"] ["b"])"},
      {"1. a\n   - b\n2. c", R"(OL start=1 depths=0,1,0 at=1,0,1 ["a"] ["b"] ["c"])"},
      {"- a\n  1. b", R"(UL start=1 depths=0,1 at=0,1 ["a"] ["b"])"},
      {"1. a\n- b", R"(OL start=1 ["a"] ; UL start=1 ["b"])"},
      {"3) x", R"(OL start=3 ["x"])"},
      {"7. x\n1. y", R"(OL start=7 ["x"] ["y"])"},
      {"4294967295. x", R"(OL start=4294967295 ["x"])"},
      {"4294967296. x", R"(OL start=1 ["x"])"},
      {"99999999999999999999. x", R"(OL start=1 ["x"])"},
      {"0. x", R"(OL start=0 ["x"])"},
      {"\u0663. x", R"(OL start=1 ["x"])"},  // an Arabic-Indic digit is a number, not a readable one
      {"- a\n  more", R"(UL start=1 ["a more"])"},
      {"- a\n  more\n   still", R"(UL start=1 ["a more still"])"},
      {"- a\nmore", R"(UL start=1 ["a"] ; P("more"))"},
      {"- a\n more", R"(UL start=1 ["a"] ; P("more"))"},
      {"- a\n\tmore", R"(UL start=1 ["a"] ; P("more"))"},
      {"- a\n   ", R"(UL start=1 ["a "])"},
      {"- a\n\n- b", R"(UL start=1 ["a"] ; UL start=1 ["b"])"},
      {"- **a** [l](u)", R"(UL start=1 [b"a" " " "l"->u])"},
  });
}

// An image or file must fill its line, and a file also needs https and the share path. The
// extension is the part after the last dot, lowercased, while the address keeps its case. The ~ in
// some raw strings is needed where the text itself contains )" and would end the literal early.
TEST(MarkdownBlocks, ImagesAndFiles) {
  expect_blocks({
      {"https://x.test/a/b.PNG?s=1", "Img(https://x.test/a/b.PNG?s=1)"},
      {"  ![alt](https://x.test/p.webp)  ", "Img(https://x.test/p.webp)"},
      {"see https://x.test/a.png", R"(P("see " "https://x.test/a.png"->https://x.test/a.png))"},
      {"https://x.test/a.png?q=(1)", R"~(P("https://x.test/a.png?q=(1)"->https://x.test/a.png?q=(1)))~"},
      {"[Report](" + kShare + "r-1.PDF)", "File(" + kShare + "r-1.PDF|pdf|Report)"},
      {kShare + "notes.v2.Md", "File(" + kShare + "notes.v2.Md|md)"},
      {kShare + "p.png", "Img(" + kShare + "p.png)"},
      {"[p](" + kShare + "p.png)", R"(P("p"->)" + kShare + "p.png)"},
      {"http://" + std::string(vesk::kit::media_host) + "/share/r.pdf",
       R"(P("http://)" + std::string(vesk::kit::media_host) + R"(/share/r.pdf"->http://)" +
           std::string(vesk::kit::media_host) + "/share/r.pdf)"},
      {kShare + "r.toolongx", R"(P(")" + kShare + R"(r.toolongx"->)" + kShare + "r.toolongx)"},
  });
}

// The flat run table uses this too, and there line holds a whole text, line feeds included.
struct InlineCase {
  std::string line;
  std::string expected;
};

// Styles do not nest: the outer mark wins and inner marks stay as text, so "**_x_**" is bold
// "_x_". Marks touching a word on the outside, as in 2*3*4, or a space on the inside are plain
// characters.
TEST(MarkdownInline, RunsByStyle) {
  const std::vector<InlineCase> cases = {
      {"**a** _b_ `c` [d](e)", R"(b"a" " " i"b" " " c"c" " " "d"->e)"},
      {"snake_case_word", R"("snake_case_word")"},
      {"2*3*4", R"("2*3*4")"},
      {"a * b * c", R"("a * b * c")"},
      {"[**x**](y)", R"("**x**"->y)"},
      {"`**x**` and **`y`**", R"(c"**x**" " and " b"`y`")"},
      {"*a*b", R"("*a*b")"},
      {"_a_, *b*.", R"(i"a" ", " i"b" ".")"},
      {"**_x_**", R"(b"_x_")"},
      {"*_x_*", R"(i"_x_")"},
      {"_ a_ * b*", R"("_ a_ * b*")"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(markdown::inline_runs(c.line)), c.expected) << "line: " << c.line;
    EXPECT_EQ(markdown::inline_runs(c.line), vesk::kit::markdown_oracle::inline_runs(c.line))
        << "line: " << c.line;
  }
}

TEST(MarkdownInline, BareAddresses) {
  const std::vector<InlineCase> cases = {
      {"www.a.test/x", R"("www.a.test/x"->https://www.a.test/x)"},
      {"WwW.a.test", R"("WwW.a.test"->https://WwW.a.test)"},
      {"see https://a.test/x.", R"("see " "https://a.test/x"->https://a.test/x ".")"},
      {"https://a.test/x, next", R"("https://a.test/x"->https://a.test/x ", next")"},
      {"(https://a.test/x)", R"~("(" "https://a.test/x"->https://a.test/x ")")~"},
      {"https://a.test/Foo_(bar)", R"~("https://a.test/Foo_(bar)"->https://a.test/Foo_(bar))~"},
      {"[https://a.test/x]", R"("[" "https://a.test/x"->https://a.test/x "]")"},
      {"https://a.test/_x_/y", R"("https://a.test/_x_/y"->https://a.test/_x_/y)"},
      {"https://a.test/*x*", R"("https://a.test/*x"->https://a.test/*x "*")"},
      {"**see https://a.test**", R"(b"see " b"https://a.test"->https://a.test)"},
      {"_at www.a.test_", R"(i"at " i"www.a.test"->https://www.a.test)"},
      {"xhttps://a.test", R"("x" "https://a.test"->https://a.test)"},
      {"wordwww.a.test", R"("word" "www.a.test"->https://www.a.test)"},
      {"HTTPS://A.TEST", R"("HTTPS://A.TEST"->HTTPS://A.TEST)"},
      {"go www. now", R"("go www. now")"},
      {"www.a!", R"("www.a"->https://www.a "!")"},
      {"http:// x", R"("http:// x")"},
      {"https://.", R"("https://.")"},
      {"<https://a.test>", R"("<" "https://a.test"->https://a.test ">")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(markdown::inline_runs(c.line)), c.expected) << "line: " << c.line;
    EXPECT_EQ(markdown::inline_runs(c.line), vesk::kit::markdown_oracle::inline_runs(c.line))
        << "line: " << c.line;
  }
}

// Block marks become text here: a bullet turns into "• " after its indent, while numbers and ">"
// stay. A heading is one bold run whose inner marks are not read, and each line feed is a run of
// its own.
TEST(MarkdownRuns, OneFlatRunList) {
  const std::vector<InlineCase> cases = {
      {"# T\n- a\nb", R"(b"T" "\n" "• " "a" "\n" "b")"},
      {"  - a", R"("  • " "a")"},
      {"a\n", R"("a" "\n")"},
      {"# **x**", R"(b"**x**")"},
      {"1. x\n> q\r", R"("1. x" "\n" "> q\r")"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(markdown::parse_runs(c.line)), c.expected) << "text: " << c.line;
    EXPECT_EQ(markdown::parse_runs(c.line), vesk::kit::markdown_oracle::parse_runs(c.line))
        << "text: " << c.line;
  }
}

TEST(MarkdownHelpers, CellsSplitAtEveryBar) {
  using Cells = std::vector<std::string>;
  // The parentheses around Cells{...} keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(markdown::cells("  | a | b |  "), (Cells{"a", "b"}));
  EXPECT_EQ(markdown::cells("a||b"), (Cells{"a", "", "b"}));
  EXPECT_EQ(markdown::cells("plain"), (Cells{"plain"}));
  // One bar is dropped at each end before the split, so both "|" and "||" leave a single empty
  // cell, where a plain split would give two and three.
  EXPECT_EQ(markdown::cells("|"), (Cells{""}));
  EXPECT_EQ(markdown::cells("||"), (Cells{""}));
}

TEST(MarkdownExports, CrossTheBoundaryWithTheirChecksums) {
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_markdown_blocks(), 49023);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_markdown_inline(), 39619);
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_checksum_func_markdown_runs(), 10698);

  // One status serves all three calls, so it is checked after each; a failure then ends the test
  // at the call that caused it.
  auto status = kestrin_test::fresh_status();
  const auto blocks = kestrin_test::decoded<std::vector<MdBlock>>(
      kestrin_ffi_vesk_client_kit_fn_func_markdown_blocks(kestrin_test::buffer_of(std::string("# h\n---")),
                                                          &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(render(blocks), R"(H1("h") ; Rule)");

  // The line is taken as it stands: nothing trimmed, no block rules.
  const auto runs = kestrin_test::decoded<std::vector<MdRun>>(
      kestrin_ffi_vesk_client_kit_fn_func_markdown_inline(kestrin_test::buffer_of(std::string(" # *a* ")),
                                                          &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(render(runs), R"(" # " i"a" " ")");

  const auto flat = kestrin_test::decoded<std::vector<MdRun>>(
      kestrin_ffi_vesk_client_kit_fn_func_markdown_runs(kestrin_test::buffer_of(std::string("- a")), &status));
  ASSERT_EQ(status.code, 0);
  // The bullet is not ASCII, so this also carries a multi-byte character back through the exported
  // function.
  EXPECT_EQ(render(flat), R"("• " "a")");
}

}  // namespace
