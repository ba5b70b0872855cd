#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "net/proxy_rules_internal.h"
#include "platform/tcp_socket.h"

namespace tavrin::net_internal {

// Whether `url` names this machine's loopback or unspecified address, or localhost, and on
// `port` when it is positive. The host comes from libcurl's own parser, which writes IPv4 in its
// usual dotted form whatever the URL's spelling ("127.1", "0x7f.1", "2130706433").
bool urlNamesLocalPort(const char* url, int port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool local = false;
  char* host = nullptr;
  char* portText = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      (port <= 0 || std::string_view(portText) == std::to_string(port))) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.pop_back();
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    local = h == "localhost" || h.ends_with(".localhost") || isLoopbackOrUnspecified(h);
  }
  curl_free(host);
  curl_free(portText);
  curl_url_cleanup(u);
  return local;
}

// Whether libcurl may send requests through a proxy named by the environment. Set variables count
// even where no_proxy exempts the host: the URL check then only repeats the address check.
bool proxyInEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The hosts libcurl must reach without a proxy: the environment's own list (no_proxy, else
// NO_PROXY, which the option replaces) and this machine under every name libcurl's parser can
// give it. libcurl matches names by domain ("localhost" covers "a.localhost") and addresses by
// prefix after parsing them, so "127.1", "2130706433" and "[0:0::1]" are covered too.
std::string noProxyList() {
  static constexpr std::string_view kLocal =
      "localhost,127.0.0.0/8,0.0.0.0/32,::1/128,::/128,::ffff:127.0.0.0/104,::ffff:0.0.0.0/128";
  const char* env = std::getenv("no_proxy");
  if (!env) env = std::getenv("NO_PROXY");
  std::string_view own = env ? trimSpace(env) : std::string_view();
  if (own == "*") return "*";
  std::string list(own);
  if (!list.empty()) list += ',';
  list += kLocal;
  return list;
}

}  // namespace tavrin::net_internal
