// The web search engine's HTML results page read with one pattern: each result's title, link and
// snippet. Pages are untrusted input: reading is linear in the page (RE2) and works on bytes.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct SearchResult {
  std::string title;
  std::string link;
  std::string snippet;
};

// The first `max` results, left to right, of the pattern
//   (?s)<a[^>]+class="result__a"[^>]+href="([^"]+)"[^>]*>(.*?)</a>.*?class="result__snippet"[^>]*>(.*?)</a>
// (an anchor of class result__a, then its snippet element). The link is the href with its
// references decoded, or, when its query has a non-empty "uddg" parameter (the engine's redirect),
// that parameter decoded ("+" as a blank, percent escapes; a pair with a broken escape does not
// count). Title and snippet lose their tags, have their references decoded and are trimmed of
// white space. Empty when nothing matches.
std::vector<SearchResult> parseSearchResults(std::string_view page, size_t max = 8);

// The first value of query parameter `name` in `url` (the part after "?" up to "#"), decoded as
// a form value; empty when absent or when no readable pair has that name.
std::string queryParam(std::string_view url, std::string_view name);

}  // namespace tavrin
