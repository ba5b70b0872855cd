/*
 * Runs the web_search and fetch_url tools on top of one shared GET. Both hand a URL and a byte
 * limit to webGet, which collects the body through handlers and returns a WebPage or an error. The
 * search tool escapes the query into the URL and lists what parseSearchResults finds; the fetch
 * tool checks the scheme and turns HTML into text. Each tool repairs its output to valid UTF-8
 * last, and webTools ties names, argument schemas and run functions together.
 */
#include "tools/web/web_tools.h"

#include <fmt/format.h>

#include "base/process_state.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "http/listen_port.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "tools/tool_names.h"
#include "tools/web/html_text.h"
#include "tools/web/search_results.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWebTimeout = 25s;
constexpr size_t kSearchPageBytes = 2 << 20;
constexpr size_t kFetchBytes = 3 << 20;
constexpr size_t kFetchTextBytes = 24000;
constexpr size_t kMaxResults = 8;

ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }

// The content type is compared without regard to case, the body only against lower-case "<html". A
// page served as plain text still counts as HTML if that tag starts early enough.
bool looksLikeHTML(const WebPage& page) {
  return lowerASCII(page.contentType).find("html") != std::string::npos ||
         std::string_view(page.body).substr(0, 500).find("<html") != std::string_view::npos;
}

}  // namespace

const std::string& webUserAgent() {
  static const std::string ua = "Mozilla/5.0 (X11; Linux x86_64) Tavrin/" + appVersion();
  return ua;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up positive, so each gives exactly two hex digits:
  // 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<WebPage> webGet(const Context& ctx, const std::string& url, size_t limit) {
  auto [limited, cancel] = withTimeout(ctx, kWebTimeout);
  HttpRequest req{
      .url = url,
      .headers = {{"User-Agent", webUserAgent()}, {"Accept-Language", "en-US,en;q=0.8"}},
      // The body is cut at the limit below, not failed.
      .maxBodyBytes = 0,
      .refusedLocalPort = listenPort(),
  };
  WebPage page;
  int status = 0;
  HttpHandlers handlers;
  handlers.onHead = [&](const HttpResponse& r) {
    status = r.status;
    if (const std::string* ct = r.header("Content-Type")) page.contentType = *ct;
    // Returning false ends the exchange before an error page's body is read; the status kept above
    // then becomes the "HTTP" error below.
    return r.status < 400;
  };
  handlers.onBody = [&](std::string_view piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a piece of 5 adds 2 and the return value stops the reading.
    page.body.append(piece.substr(0, limit - page.body.size()));
    return page.body.size() < limit;
  };
  auto sent = httpClient().send(limited, req, &handlers);
  cancel();
  if (!sent) {
    // This asks the caller's context, not the limited one: a stop by the caller is reported as
    // such even if part of the body came, while the 25 s limit falls through to the checks below.
    if (ctx.done()) return fail(*ctx.err());
    if (sent.error().is(ErrorCode::kPermissionDenied)) {
      return fail(ErrorCode::kPermissionDenied, "refusing to read Tavrin's own local API");
    }
    // The answer had begun: a read that fails part-way (or runs out of time) keeps what came.
    if (status == 0 || status >= 400) return fail(sent.error());
  }
  if (status >= 400) return fail(ErrorCode::kUnavailable, fmt::format("HTTP {}", status));
  return page;
}

ToolOutcome toolWebSearch(const Context& ctx, const Args& args) {
  std::string url = serviceBase("DDG") + "/html/?q=" + queryEscape(args.str("query"));
  auto page = webGet(ctx, url, kSearchPageBytes);
  if (!page)
    return failed("Web search unavailable (the PC may be offline): " + page.error().message());
  auto results = parseSearchResults(page->body, kMaxResults);
  if (results.empty()) return failed("No results (or the search page changed).");
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    out += fmt::format("{}. {}\n   {}\n   {}\n", i + 1, r.title, r.link, r.snippet);
  }
  return {toValidUTF8(out), true, std::nullopt};
}

ToolOutcome toolFetchURL(const Context& ctx, const Args& args) {
  std::string url = args.str("url");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return failed("error: only http(s) URLs");
  }
  auto page = webGet(ctx, url, kFetchBytes);
  if (!page) return failed("Couldn't fetch (the PC may be offline): " + page.error().message());
  std::string text = looksLikeHTML(*page) ? htmlToText(page->body) : std::move(page->body);
  // The cut comes before the repair, so the limit counts the text's bytes before any U+FFFD
  // replaces a bad one.
  return {toValidUTF8(cutText(text, kFetchTextBytes)), true, std::nullopt};
}

std::vector<ToolDef> webTools() {
  return {
      {tool_name::kWebSearch,
       "Search the web (only works when the PC is online). Returns titles, URLs and snippets.",
       obj(Json{{"query", prop("string", "Search query")}}, {"query"}), "net", &toolWebSearch},
      {tool_name::kFetchUrl,
       "Download a web page and return its readable text (only works when online).",
       obj(Json{{"url", prop("string", "http(s) URL")}}, {"url"}), "net", &toolFetchURL},
  };
}

}  // namespace tavrin
