#include "tools/mcp/mcp_names.h"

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

}  // namespace tavrin
