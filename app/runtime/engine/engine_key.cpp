/*
 * Holds one process-wide map from loopback port to server key, and every access to it takes the
 * same mutex. Lookups start from a request address: the port is parsed out of it, and only a port
 * with a recorded key leads to an Authorization header.
 */
#include "runtime/engine/engine_key.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "base/ids.h"

namespace tavrin {
namespace {

// The mutex and the map are allocated once and never deleted, so threads still running at process
// exit can use them.
std::mutex& keysMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by keysMu(): port -> key of the server started on it.
std::map<int, std::string>& keys() {
  static auto* k = new std::map<int, std::string>();
  return *k;
}

// The port of "http://127.0.0.1:<port>[/...]"; 0 for any other address.
int loopbackPort(std::string_view url) {
  constexpr std::string_view kBase = "http://127.0.0.1:";
  if (!url.starts_with(kBase)) return 0;
  url.remove_prefix(kBase.size());
  // Without a slash find gives npos, and min turns that into the full length.
  const size_t end = std::min(url.find('/'), url.size());
  int port = 0;
  auto [ptr, ec] = std::from_chars(url.data(), url.data() + end, port);
  // Requiring ptr to reach the end rejects trailing text: "8080/health" gives 8080, but "8080x"
  // gives 0.
  if (ec != std::errc() || ptr != url.data() + end || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

std::string newEngineKey() { return randomHex(32); }

void rememberEngineKey(int port, std::string key) {
  std::lock_guard lock(keysMu());
  keys()[port] = std::move(key);
}

void forgetEngineKey(int port, const std::string& key) {
  std::lock_guard lock(keysMu());
  auto it = keys().find(port);
  // The key is compared because a newer server may have taken the same port; a late call for the
  // old one must not erase the new key.
  if (it != keys().end() && it->second == key) keys().erase(it);
}

std::string engineKeyFor(std::string_view url) {
  const int port = loopbackPort(url);
  if (port == 0) return "";
  std::lock_guard lock(keysMu());
  auto it = keys().find(port);
  return it == keys().end() ? "" : it->second;
}

void addEngineKey(HttpRequest& req) {
  std::string key = engineKeyFor(req.url);
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
}

}  // namespace tavrin
