/*
 * Picks the argument that stands for a tool call on its card, using a fixed table from tool name
 * to argument name. Website builds are handled apart because their label can come from a nested
 * object.
 */
#include "agent/request/tool_result.h"

#include <fmt/format.h>

#include <map>

#include "base/json.h"
#include "tools/tool_names.h"

namespace tavrin {

std::string toolSummary(std::string_view name, const Args& args) {
  static const std::map<std::string_view, std::string_view> kArg = {
      {tool_name::kListDir, "path"},         {tool_name::kReadFile, "path"},
      {tool_name::kWriteFile, "path"},       {tool_name::kEditFile, "path"},
      {tool_name::kRemember, "fact"},        {tool_name::kFetchUrl, "url"},
      {tool_name::kCalculate, "expression"}, {tool_name::kWebSearch, "query"},
      {tool_name::kRobloxDocs, "query"},     {tool_name::kSearchFiles, "query"},
      {tool_name::kRunCommand, "command"},   {tool_name::kMakeMockup, "image"},
      {tool_name::kMakePrintFile, "image"},  {tool_name::kGenerateImage, "prompt"},
      {tool_name::kLaunchBusiness, "idea"},  {tool_name::kStartMission, "goal"}};
  if (name == tool_name::kBuildWebsite) {
    // With {"brand": {"name": "Acme"}, "theme": "dark"} the result is "Acme · dark theme"; a
    // missing brand, or one that is not an object, falls back to the project argument.
    const Json* brand = member(args.json(), "brand");
    if (brand != nullptr && brand->is_object()) {
      Args b(*brand);
      return fmt::format("{} · {} theme", b.str("name"), args.str("theme"));
    }
    return args.str("project");
  }
  // A tool outside the table gets an empty summary, not an error.
  auto it = kArg.find(name);
  return it == kArg.end() ? "" : args.str(it->second);
}

}  // namespace tavrin
