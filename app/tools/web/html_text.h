// HTML as plain text: character references decoded by the HTML standard's rules, and a page
// turned into readable text for the model. Pages are untrusted input: every function here runs in
// time linear in its input (RE2) and works on bytes, so text in any encoding passes through.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// `text` with its character references decoded as the HTML standard's tokenizer does:
//  - named ones by the longest name of the standard's table that follows "&" ("&notit;" is
//    "¬it;"; the legacy names such as "&amp" also without ";"); an unknown name stays as written;
//  - "&#N;" and "&#xH;" (";" optional): 0, surrogates and values past U+10FFFF give U+FFFD,
//    0x80-0x9F give their Windows-1252 character where it has one; without digits they stay.
// With `inAttribute`, a legacy name without ";" followed by "=" or a letter or digit stays as
// written (as in an attribute value: "?a=1&copy=2").
std::string htmlUnescape(std::string_view text, bool inAttribute = false);

// The readable text of an HTML page, in this order: script, style, noscript, svg and head
// elements become a blank; tags of blocks (p, div, br, li, h1-h6, tr, section, article, pre,
// blockquote, and longer names that begin so) a line feed; every other tag a blank; references
// decoded; runs of blanks, tabs, CR, FF and VT one blank; runs of line feeds with only white space
// between them one empty line; white space trimmed off both ends. Bytes that are not UTF-8 pass
// through unchanged.
std::string htmlToText(std::string_view html);

}  // namespace tavrin
