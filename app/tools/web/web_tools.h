// The folder tools/web/ holds the tools that reach the internet (here), the page-to-text reader
// with its named character references (html_text.h) and the search results reader
// (search_results.h).
//
// The tools that reach the internet: web_search (the search engine's HTML results page) and
// fetch_url (a page as readable text), both of risk "net", and webGet, the GET both make. Neither
// can reach the program's own local API: a request whose connection would go to a loopback or
// unspecified address on listenPort() (first hop or redirect) is refused before it is sent.
// Thread-safe: every call makes its own request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace tavrin {

// "Mozilla/5.0 (X11; Linux x86_64) Tavrin/<version>".
const std::string& webUserAgent();

struct WebPage {
  std::string body;         // at most the limit's bytes
  std::string contentType;  // the final answer's Content-Type; empty when absent
};

// GETs `url` through the shared client (redirects followed) with webUserAgent() and
// "Accept-Language: en-US,en;q=0.8", within 25 s and the life of `ctx`. The body is read up to
// `limit` bytes and cut there without an error; a read that fails part-way keeps what came.
// Errors: "HTTP <status>" for a final status of 400 or more; kPermissionDenied "refusing to read
// Tavrin's own local API" for the program's own port; `ctx`'s own error once it ended; the shared
// client's errors otherwise (transport failures, unusable URLs, the 25 s limit before an answer).
[[nodiscard]] Result<WebPage> webGet(const Context& ctx, const std::string& url, size_t limit);

// Run function of web_search: the results page for "query" from serviceBase("DDG") + "/html/"
// (2 MiB read at most), its first 8 results as "%d. %s\n   %s\n   %s\n" (number, title, link,
// snippet). "No results (or the search page changed)." with ok false when none match; "Web search
// unavailable (the PC may be offline): <error>" with ok false when the page cannot be had.
ToolOutcome toolWebSearch(const Context& ctx, const Args& args);

// Run function of fetch_url: "url" must begin "http://" or "https://" (lower case), else "error:
// only http(s) URLs" with ok false and no request. Reads 3 MiB at most; an HTML answer (content
// type holding "html", or "<html" in the first 500 bytes) goes through htmlToText. The text is
// cut at 24000 bytes with cutText's marker. Failures: "Couldn't fetch (the PC may be offline):
// <error>" with ok false. Bytes that are not UTF-8 come back as U+FFFD.
ToolOutcome toolFetchURL(const Context& ctx, const Args& args);

// The rows web_search and fetch_url (risk "net").
std::vector<ToolDef> webTools();

// "roblox data store" -> "roblox+data+store": a blank becomes "+", every byte but the unreserved
// ones (letters, digits, "-", "_", ".", "~") "%XX".
std::string queryEscape(std::string_view text);

}  // namespace tavrin
