#include "runtime/cloud/providers.h"

namespace tavrin {

void to_json(Json& j, const CloudProvider& p) {
  j = Json::object();
  j["ID"] = p.ID;
  j["Name"] = p.Name;
  j["Base"] = p.Base;
  j["KeyURL"] = p.KeyURL;
  j["Prefer"] = p.Prefer;
  j["FreeOnly"] = p.FreeOnly;
  j["Builtin"] = p.Builtin;
}

// No provider is built yet.
std::vector<CloudProvider> cloudProviders() { return {}; }

std::map<std::string, std::string> cloudStatus() { return {}; }

}  // namespace tavrin
