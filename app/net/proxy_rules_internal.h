// Which requests may go through a proxy named by the environment: never one to this machine.
// Used by the HTTP client only.
#pragma once

#include <string>

namespace tavrin::net_internal {

// Whether `url` names this machine's loopback or unspecified address, or localhost, and on
// `port` when it is positive. The host comes from libcurl's own parser, which writes IPv4 in its
// usual dotted form whatever the URL's spelling ("127.1", "0x7f.1", "2130706433").
bool urlNamesLocalPort(const char* url, int port);

// Whether libcurl may send requests through a proxy named by the environment. Set variables count
// even where no_proxy exempts the host: the URL check then only repeats the address check.
bool proxyInEnvironment();

// The hosts libcurl must reach without a proxy: the environment's own list (no_proxy, else
// NO_PROXY, which the option replaces) and this machine under every name libcurl's parser can
// give it.
std::string noProxyList();

}  // namespace tavrin::net_internal
