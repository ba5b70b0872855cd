/*
 * Assembles what a chat request offers the model: the tool list, the lookup from exposed MCP names
 * to their servers, and the system prompt. Built-in tools come first and MCP tools after them, and
 * the prompt is written last because it needs the built-in names and the connected apps. Lean mode
 * picks rows by a fixed name list and shortens descriptions and schemas. The order of the tools is
 * part of the result, since a changed order changes the bytes sent to the model server.
 */
#include "agent/request/chat_toolset.h"

#include <set>

#include "agent/request/prompts.h"
#include "base/unicode_text.h"
#include "runtime/catalog/editions.h"
#include "store/settings.h"
#include "tools/lean_schema.h"
#include "tools/table/tool_table.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

Json stringProp() { return Json{{"type", "string"}}; }

// Gives a string property limited to the listed values.
Json enumProp(std::initializer_list<const char*> values) {
  Json list = Json::array();
  for (const char* v : values) list.push_back(v);
  return Json{{"enum", std::move(list)}, {"type", "string"}};
}

Json arrayOf(Json items) { return Json{{"items", std::move(items)}, {"type", "array"}}; }

// The site schema small models fill in reliably.
Json leanSiteSchema() {
  // Built once on the first call and kept for the life of the process; callers get a copy they may
  // change.
  static const auto* schema = new Json([] {
    Json item = obj(Json{{"title", stringProp()},
                         {"text", stringProp()},
                         {"price", stringProp()},
                         {"icon", stringProp()}},
                    {});
    // Only "type" is required of a section, so a model may leave out the title, text or items.
    Json section =
        obj(Json{{"type", enumProp({"features", "products", "gallery", "stats", "steps", "pricing",
                                    "faq", "about", "testimonials", "cta", "contact"})},
                 {"title", stringProp()},
                 {"text", stringProp()},
                 {"items", arrayOf(std::move(item))}},
            {"type"});
    return obj(
        Json{{"project", stringProp()},
             {"theme", enumProp({"aurora", "neon", "street", "luxe", "editorial", "pop", "ocean"})},
             {"brand", obj(Json{{"name", stringProp()}, {"tagline", stringProp()}}, {"name"})},
             {"hero", obj(Json{{"headline", stringProp()},
                               {"subheadline", stringProp()},
                               {"cta_text", stringProp()},
                               {"image", stringProp()}},
                          {"headline"})},
             {"sections", arrayOf(std::move(section))}},
        {"theme", "brand", "hero", "sections"});
  }());
  return *schema;
}

}  // namespace

const std::vector<std::string_view>& leanToolNames() {
  static const auto* names = new std::vector<std::string_view>{
      tool_name::kListDir,       tool_name::kReadFile,      tool_name::kWriteFile,
      tool_name::kEditFile,      tool_name::kRunCommand,    tool_name::kCalculate,
      tool_name::kRemember,      tool_name::kWebSearch,     tool_name::kRobloxDocs,
      tool_name::kBuildWebsite,  tool_name::kEditSite,      tool_name::kPublishSite,
      tool_name::kGenerateImage, tool_name::kMakeMockup,    tool_name::kLaunchBusiness,
      tool_name::kStartMission,  tool_name::kMissionStatus, tool_name::kCompanyHistory,
      tool_name::kMoneyReport,   tool_name::kRecordMoney,   tool_name::kConnectSales,
      tool_name::kPhoneSetup,    tool_name::kSendText,      tool_name::kUpdatePlan,
      tool_name::kMakeVideos};
  return *names;
}

// Runs after stripDescs in chatToolset, but for the site builder it drops those parameters and
// puts the fixed schema in their place.
Json leanToolParams(std::string_view name, const Json& params) {
  if (name == tool_name::kBuildWebsite) return leanSiteSchema();
  return params;
}

std::string stableExtras(bool lean) {
  Settings s = getSettings();
  std::string out;
  const std::string& text = editionPrompt(findEdition(normalizeEdition(s.edition)), lean);
  if (!text.empty()) out += "\n\n" + text;
  // A view into `s`, which is a local copy of the settings and so outlives it.
  std::string_view own = trimSpace(s.custom_instructions);
  if (!own.empty()) out += "\n\n## The user's own instructions for you\n" + std::string(own);
  return out;
}

MCPToolRefs mcpToolRefs(const std::map<std::string, MCPServerTool>& targets) {
  MCPToolRefs refs;
  for (const auto& [name, target] : targets) {
    MCPToolRef ref;
    ref.server = target.server->name();
    ref.tool = target.tool.name;
    ref.readOnlyHint = target.tool.readOnlyHint;
    // Captures its own copy of the server pointer, because the call may be made after `targets` is
    // gone.
    ref.call = [server = target.server](const Context& ctx, const std::string& tool,
                                        const std::string& raw) {
      auto r = server->Call(ctx, tool, raw);
      // Two kinds of failure stay apart: a call that gave no reply has empty text and carries the
      // error, while a tool that replied with a failure keeps its text with ok set to false.
      if (!r) return ToolOutcome{"", false, r.error()};
      return ToolOutcome{std::move(r->text), r->ok, std::nullopt};
    };
    refs.emplace(name, std::move(ref));
  }
  return refs;
}

std::vector<std::string> connectedApps(const MCPToolRefs& refs) {
  // The set does both jobs, dropping repeats when one server has several tools and sorting the
  // names.
  std::set<std::string> names;
  for (const auto& [name, ref] : refs) names.insert(ref.server);
  return {names.begin(), names.end()};
}

ChatToolset chatToolset(const ModelSpec* model, bool lean) {
  // Owns the rows that `offered` points into, so it must not be changed or go away until the tools
  // are built.
  std::vector<ToolDef> active = activeBuiltins();
  std::vector<const ToolDef*> offered;
  if (lean) {
    // Looping over the names on the outside fixes the lean order whatever the table's order is; a
    // name without an active row is skipped.
    for (std::string_view name : leanToolNames()) {
      for (const ToolDef& t : active) {
        if (t.name == name) {
          offered.push_back(&t);
          break;
        }
      }
    }
  } else {
    for (const ToolDef& t : active) offered.push_back(&t);
  }

  ChatToolset out;
  // Collects built-in names only; the prompt learns about MCP servers through `apps`.
  std::vector<std::string> names;
  for (const ToolDef* t : offered) {
    names.push_back(t->name);
    if (lean) {
      out.tools.push_back(offeredTool(t->name, shortDesc(t->desc, kLeanToolDescBytes),
                                      leanToolParams(t->name, stripDescs(t->params))));
    } else {
      out.tools.push_back(offeredTool(t->name, t->desc, t->params));
    }
  }
  // The longer limit applies to full lists; lean ones cut MCP descriptions to 220 bytes, more than
  // the 160 for built-ins.
  MCPToolOffer mcp = mcpManager().tools(nullptr, lean ? kLeanMCPDescBytes : kMCPDescBytes);
  for (Json& entry : mcp.tools) out.tools.push_back(std::move(entry));
  out.refs = mcpToolRefs(mcp.refs);
  out.apps = connectedApps(out.refs);
  // Needs `names` and `out.apps` complete, so it has to stay after the loop and the MCP step.
  out.system = systemPrompt(model, names, out.apps, lean) + stableExtras(lean);
  return out;
}

}  // namespace tavrin
