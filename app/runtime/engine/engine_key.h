// The per-start keys of the model servers this program starts. Each start draws a new key and
// gives it to its server through the environment (never the command line, which every account
// may read); every request to such a server carries it (addEngineKey), so another account on the
// PC cannot use the server. llama-server leaves /health open. Keys are never logged or shown.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tavrin {

// A new random key for a server about to start (64 hexadecimal characters).
std::string newEngineKey();

// Records `key` as the key of the server listening on 127.0.0.1:`port` (replacing an older one).
void rememberEngineKey(int port, std::string key);
// Forgets the key of `port` when it is still `key` (the server ended).
void forgetEngineKey(int port, const std::string& key);

// The key of the server whose address `url` names ("http://127.0.0.1:<port>", alone or followed
// by a path); "" for any other address (an outside server from TAVRIN_ENGINE_URL among them).
std::string engineKeyFor(std::string_view url);

// Adds "Authorization: Bearer <key>" to a request for a server this program started; a request
// for any other address is left as it is. Every request to the model server goes through here.
void addEngineKey(HttpRequest& req);

}  // namespace tavrin
