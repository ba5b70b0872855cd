#include "agent/request/tool_result.h"

#include <fmt/format.h>

#include <map>

#include "base/json.h"

namespace tavrin {

std::string toolSummary(std::string_view name, const Args& args) {
  static const std::map<std::string_view, std::string_view> kArg = {
      {"list_dir", "path"},         {"read_file", "path"},        {"write_file", "path"},
      {"edit_file", "path"},        {"remember", "fact"},         {"fetch_url", "url"},
      {"calculate", "expression"},  {"web_search", "query"},      {"roblox_docs", "query"},
      {"search_files", "query"},    {"run_command", "command"},   {"make_mockup", "image"},
      {"make_print_file", "image"}, {"generate_image", "prompt"}, {"launch_business", "idea"},
      {"start_mission", "goal"}};
  if (name == "build_website") {
    const Json* brand = member(args.json(), "brand");
    if (brand != nullptr && brand->is_object()) {
      Args b(*brand);
      return fmt::format("{} · {} theme", b.str("name"), args.str("theme"));
    }
    return args.str("project");
  }
  auto it = kArg.find(name);
  return it == kArg.end() ? "" : args.str(it->second);
}

}  // namespace tavrin
