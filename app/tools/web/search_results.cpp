/*
 * Cuts results out of a search page with one pattern and cleans each captured piece.
 * parseSearchResults walks the page match by match; the href is unescaped and then given to
 * queryParam, which finds the target inside a redirect link, while title and snippet go through
 * cleanText. The patterns are compiled on first use and kept.
 */
#include "tools/web/search_results.h"

#include <re2/re2.h>

#include <optional>

#include "base/decoding.h"
#include "base/unicode_text.h"
#include "tools/web/html_text.h"

namespace tavrin {
namespace {

RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string cleanText(std::string_view html) {
  static const RE2* tags = new RE2(R"((?s)<[^>]+>)", byteOptions());
  // Tags go before references are decoded, so "1 &lt; 2 &gt; 0" keeps its middle; decoded first,
  // "< 2 >" would be removed as a tag.
  std::string s(html);
  RE2::GlobalReplace(&s, *tags, "");
  return std::string(trimSpace(htmlUnescape(s)));
}

}  // namespace

std::string queryParam(std::string_view url, std::string_view name) {
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ";" is dropped whole: "a=1;uddg=x" yields neither name.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value =
        formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && *key == name) return *value;
  }
  return {};
}

std::vector<SearchResult> parseSearchResults(std::string_view page, size_t max) {
  static const RE2* result = new RE2(
      R"re((?s)<a[^>]+class="result__a"[^>]+href="([^"]+)"[^>]*>(.*?)</a>.*?class="result__snippet"[^>]*>(.*?)</a>)re",
      byteOptions());
  std::vector<SearchResult> out;
  // FindAndConsume moves this view past each match, so the next search starts behind it and the
  // page is not copied.
  re2::StringPiece rest(page.data(), page.size());
  std::string href, title, snippet;
  while (out.size() < max && RE2::FindAndConsume(&rest, *result, &href, &title, &snippet)) {
    SearchResult r;
    r.link = htmlUnescape(href, true);
    bool hasControl = false;
    for (char c : r.link) hasControl |= static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (!hasControl) {
      std::string target = queryParam(r.link, "uddg");
      if (!target.empty()) r.link = std::move(target);
    }
    r.title = cleanText(title);
    r.snippet = cleanText(snippet);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavrin
