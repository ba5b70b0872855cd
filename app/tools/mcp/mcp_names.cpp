/*
 * Turns arbitrary server names into short ASCII names. mcpLogFileName compares safeName's result
 * with its input: equal means the name is used as it stands, otherwise a hash of the original
 * bytes keeps apart names that safeName made alike.
 */
#include "tools/mcp/mcp_names.h"

#include <fmt/format.h>

#include <cstdint>

namespace tavrin {

std::string safeName(std::string_view name) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  std::string out;
  out.reserve(name.size());
  bool inRun = false;
  for (char c : name) {
    if (safe(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of('_') + 1 - begin);
}

std::string mcpLogFileName(std::string_view server) {
  const std::string safe = safeName(server);
  // An empty name equals its safe form and gives "mcp-.log"; "!!!" also becomes empty but differs,
  // so it gets the hash.
  if (safe == server) return "mcp-" + safe + ".log";
  // FNV-1a: stable across runs and builds, which std::hash is not promised to be.
  uint64_t h = 14695981039346656037ull;
  for (char c : server) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // Folding the high half into the low lets all 64 bits influence the eight digits.
  return fmt::format("mcp-{}-{:08x}.log", safe, static_cast<uint32_t>(h ^ (h >> 32)));
}

}  // namespace tavrin
