// The plain text of a Markdown text, for readers that show text as it is (the owner's phone):
// `stripMarkdown` reads the text with md4c (CommonMark, with bare links and with underscores read
// apart from stars) and writes what a reader of the rendered text sees. Pure function;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The text as a Markdown reader sees it, as plain text:
// - Emphasis marks ("*", "**", "_", "__"), the "#" marks and closing "#"s of headings, a
//   heading's "===" or "---" underline, the backticks of code spans and the fence lines of code
//   blocks, backslash escapes and link syntax go; the words stay.
// - What is not Markdown stays as written: "2**10", "C#", "snake_case", "#tag", a "*" or "_"
//   without its partner. Emphasis whose marks touch a letter or digit on the outside, directly or
//   across one "." ("__init__.py", "2*3*4", "x.**y**"), is part of a word or a sum, and keeps its
//   marks; so do underscores in pairs ("__name__").
// - Code (spans and blocks), raw HTML and character references ("&amp;") are written exactly as
//   they stand: a phone is no browser.
// - A link or picture is its visible text followed by " (<address>)", so a phone reader can still
//   open it; the address alone when the text is empty, and the text alone when it is the address
//   (also "a@b.c" for "mailto:a@b.c" and "www.x.com" for "http://www.x.com"). Addresses written
//   in all add up to at most the text's own size, so a link defined once and used many times
//   cannot make the result large.
// - Line breaks stay, and so does a blank line between two blocks (paragraphs, headings, list
//   items, quotes, code); blanks around a paragraph's lines and at the ends of the text go, and
//   blank lines count once (inside code blocks they all stay).
// - List items start on a line of their own with "• " for a "*" bullet, the text's own "- " or
//   "+ ", or their number and "." or ")" (counted from the list's first number); nested items and
//   an item's further lines are indented 2 spaces per level (the number's width for numbered
//   items). Quoted lines start with "> " per level; indents stop growing at 16 bytes.
// - Tables are not read (md4c's tables cost time and room by rows times columns): their lines
//   stay as written, marks in them read as in any paragraph.
// - A thematic break is "---". NUL bytes become U+FFFD.
// The result's size is linear in the text's. Invalid UTF-8 passes through as it is.
// stripMarkdown("**Bold** and `code`, C# and __init__.py, 2**10 = 1024.")
//   == "Bold and code, C# and __init__.py, 2**10 = 1024."
std::string stripMarkdown(std::string_view text);

}  // namespace tavrin
