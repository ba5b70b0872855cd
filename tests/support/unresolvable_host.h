// A host name that never resolves and that no resolver sends a query for: its first label is over
// the 63 bytes DNS allows, so the lookup fails on this machine. A plain ".invalid" name would
// still be asked of the configured DNS server, and tests send nothing off the machine. Tests only.
#pragma once

#include <string>

namespace tavrin {

inline const std::string kUnresolvableHost = std::string(64, 'a') + ".invalid";

}  // namespace tavrin
