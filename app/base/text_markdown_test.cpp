#include "base/text_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(StripMarkdown, WritesWhatAReaderSeesAndKeepsWhatIsNotMarkdown) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Marks go; what only looks like them stays.
      {"**Bold** answer with `code`, C# and __init__.py, 2**10 = 1024.",
       "Bold answer with code, C# and __init__.py, 2**10 = 1024."},
      {"Publish *Glow* Candles launch", "Publish Glow Candles launch"},
      {"❌ Denied: _Glow_, ***now***", "❌ Denied: Glow, now"},
      {"✅ **Done**'s (**x**) “*y*”", "✅ Done's (x) “y”"},
      {"#tag, C#, snake_case and a_b_c stay", "#tag, C#, snake_case and a_b_c stay"},
      {"2*3*4 = 24 and 5 * 3 * 2 = 30", "2*3*4 = 24 and 5 * 3 * 2 = 30"},
      {"x.**y** and **z**.md", "x.**y** and **z**.md"},
      {"if __name__ == '__main__': run()", "if __name__ == '__main__': run()"},
      {"**unclosed bold and a lone * star", "**unclosed bold and a lone * star"},
      {"\\*not emphasis\\*", "*not emphasis*"},
      // Headings: the marks and the underline go, the line stays.
      {"#### Heading", "Heading"},
      {"## Title ##\ntext\n\nnext", "Title\ntext\n\nnext"},
      {"Title\n=====\ntext", "Title\ntext"},
      // Code is written as it stands.
      {"`**not bold**` and ``a ` b``", "**not bold** and a ` b"},
      {"Run:\n```sh\n# not a heading\necho **x** _y_\n\n  indented\n```\nDone.",
       "Run:\n# not a heading\necho **x** _y_\n\n  indented\nDone."},
      // Links keep their address for a phone reader, once.
      {"See [the site](https://glow.shop/a_b) now.", "See the site (https://glow.shop/a_b) now."},
      {"[https://x.io](https://x.io), <mail@x.io>, www.x.io", "https://x.io, mail@x.io, www.x.io"},
      {"[](https://x.io) ![logo](img/logo.png)", "https://x.io logo (img/logo.png)"},
      {"see https://x.io/*a*/b_c_ ok", "see https://x.io/*a*/b_c_ ok"},
      {"[a][r] and [**b**][r]\n\n[r]: https://ref.io", "a (https://ref.io) and b (https://ref.io)"},
      // Lists stay readable: their own numbers and dashes, a bullet for a star.
      {"Plan:\n- a\n- **b**\n\n1. one\n1. two", "Plan:\n- a\n- b\n\n1. one\n2. two"},
      {"* a\n  * b\n    more\n* c", "• a\n  • b\n    more\n• c"},
      {"3) x\n4) y", "3) x\n4) y"},
      {"- - x\n  - y", "- - x\n  - y"},
      {"9. a\n10. b\n    wrapped", "9. a\n10. b\n    wrapped"},
      {"- a\n\n  more of a\n- b", "- a\n\n  more of a\n- b"},
      {"*", "•"},
      // HTML and character references are text to a phone.
      {"<b>hi</b> &amp; <3 x < y", "<b>hi</b> &amp; <3 x < y"},
      {"<div>\n**x**\n</div>", "<div>\n**x**\n</div>"},
      // Quotes, breaks, tables.
      {"> **q**\nlazy\n>\n> r", "> q\n> lazy\n\n> r"},
      {"a  \nb\\\nc", "a\nb\nc"},
      {"a\n\n\n\n---\n\nb\n***\nc", "a\n\n---\n\nb\n---\nc"},
      {"| Product | Price |\n|---|---|\n| **Tee** | $16 |",
       "| Product | Price |\n|---|---|\n| Tee | $16 |"},
      // Edges.
      {"", ""},
      {"\n \n", ""},
      {"   indented text  ", "indented text"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"caf\xE9 **x**", "caf\xE9 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripMarkdown(c.in), c.want);
  }
}

// Addresses written add up to at most the text's size, and indents stop growing, so a link
// defined once and used many times, or deep quotes whose lazy lines each take the whole indent,
// cannot make the text much larger than it was. Nor can a wide table over many short rows, which
// stays as written.
TEST(StripMarkdown, AddressesAndIndentsStayWithinBounds) {
  const std::string address = "https://x.io/" + std::string(5000, 'p');
  std::string links;
  for (int i = 0; i < 1000; ++i) links += "[a][r] ";
  links += "\n\n[r]: " + address;
  const std::string linked = stripMarkdown(links);
  EXPECT_LE(linked.size(), 2 * links.size());
  EXPECT_TRUE(linked.starts_with("a (" + address + ") a (" + address + ") a"));
  EXPECT_TRUE(linked.ends_with(" a a"));

  std::string quotes = std::string(300, '>') + " a\n";
  for (int i = 0; i < 1000; ++i) quotes += "b\n";
  const std::string quoted = stripMarkdown(quotes);
  EXPECT_LE(quoted.size(), 10 * quotes.size());
  EXPECT_TRUE(quoted.ends_with("\n> > > > > > > > b")) << quoted.substr(quoted.size() - 40);

  std::string table = "|";
  for (int i = 0; i < 500; ++i) table += " a |";
  table += "\n|";
  for (int i = 0; i < 500; ++i) table += "---|";
  for (int i = 0; i < 500; ++i) table += "\nx";
  EXPECT_EQ(stripMarkdown(table), table);
}

}  // namespace
}  // namespace tavrin
