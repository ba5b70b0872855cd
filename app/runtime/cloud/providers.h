// Cloud model providers, as far as the state snapshot shows them: the provider table and the last
// status text of each. The providers themselves are not built yet: the table is empty and no
// provider has a status.
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrin {

// One row of the provider table.
struct CloudProvider {
  std::string ID;      // provider id: the key of cloud_keys
  std::string Name;    // shown to the user
  std::string Base;    // OpenAI-compatible API base URL
  std::string KeyURL;  // where the user makes an API key
  std::string Prefer;  // preferred model on the provider
  bool FreeOnly = false;
  bool Builtin = false;  // the own cloud service's row
};

// {ID, Name, Base, KeyURL, Prefer, FreeOnly, Builtin}.
void to_json(Json& j, const CloudProvider& p);

// The rows the page lists, in order.
std::vector<CloudProvider> cloudProviders();

// The last status text of each provider, by id.
std::map<std::string, std::string> cloudStatus();

}  // namespace tavrin
