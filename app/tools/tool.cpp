/*
 * Wraps a tool's name, description and parameter schema in the function entry that a
 * chat-completions request lists.
 */
#include "tools/tool.h"

#include <utility>

namespace tavrin {

Json offeredTool(const std::string& name, const std::string& description, Json parameters) {
  Json fn = Json::object();
  fn["name"] = name;
  fn["description"] = description;
  fn["parameters"] = std::move(parameters);
  Json entry = Json::object();
  entry["type"] = "function";
  entry["function"] = std::move(fn);
  return entry;
}

}  // namespace tavrin
