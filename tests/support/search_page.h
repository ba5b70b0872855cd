// A web search results page in the markup of the engine's HTML endpoint, for tests of the search
// tool and its parser. Each result's link goes through the engine's redirect ("uddg"). Tests only.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/web/search_results.h"

namespace tavrin {

inline std::string searchRedirect(const std::string& link) {
  std::string out = "//duckduckgo.com/l/?uddg=";
  for (unsigned char c : link) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out + "&amp;rut=5e1c0ffee";
}

inline std::string searchResultsPage(const std::vector<SearchResult>& results) {
  std::string page =
      "<!DOCTYPE html><html><head><title>q at DuckDuckGo</title></head><body><div "
      "id=\"links\" class=\"results\">\n";
  for (const SearchResult& r : results) {
    page +=
        "<div class=\"result results_links results_links_deep web-result \">\n"
        "  <div class=\"links_main links_deep result__body\">\n"
        "    <h2 class=\"result__title\">\n"
        "      <a rel=\"nofollow\" class=\"result__a\" href=\"" +
        searchRedirect(r.link) + "\">" + r.title +
        "</a>\n"
        "    </h2>\n"
        "    <div class=\"result__extras\"><a class=\"result__url\" href=\"" +
        searchRedirect(r.link) + "\">" + r.link +
        "</a></div>\n"
        "    <a class=\"result__snippet\" href=\"" +
        searchRedirect(r.link) + "\">" + r.snippet +
        "</a>\n"
        "  </div>\n"
        "</div>\n";
  }
  return page + "</div></body></html>\n";
}

}  // namespace tavrin
