/*
 * Picks the tools and the system prompt for a chat; one whose source is not "mission" goes
 * straight to chatToolset. For a lean mission, the words of the user messages, the edition and the
 * tools already called select groups, and only built-in tools from those groups are offered, with
 * shortened descriptions. MCP servers pass a similar test of their own. The prompt is made last,
 * from the names and apps actually offered, so it has to follow every filter.
 */
#include "agent/request/mission_toolset.h"

#include <map>
#include <utility>
#include <vector>

#include "agent/request/prompts.h"
#include "base/text.h"
#include "runtime/catalog/editions.h"
#include "tools/lean_schema.h"
#include "tools/mcp/mcp_manager.h"
#include "tools/mcp/mcp_names.h"
#include "tools/table/tool_table.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

using WordTable = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// Tool name -> group, for the tools a lean mission may be offered.
const std::map<std::string_view, std::string_view>& toolGroups() {
  // Built on first use and never freed, so the views handed out by toolGroup stay valid until the
  // program ends. The rows list names by group for easy editing and are turned round into a lookup
  // by name; a name put in two rows would end up in the later group.
  static const auto* groups = [] {
    const WordTable rows = {
        {"core",
         {tool_name::kListDir, tool_name::kReadFile, tool_name::kWriteFile, tool_name::kEditFile,
          tool_name::kRunCommand, tool_name::kCalculate, tool_name::kRemember,
          tool_name::kWebSearch, tool_name::kEditSite, tool_name::kUpdatePlan}},
        {"roblox", {tool_name::kRobloxDocs}},
        {"phone", {tool_name::kSendText, tool_name::kPhoneSetup}},
        {"image", {tool_name::kGenerateImage, tool_name::kMakePrintFile, tool_name::kMakeMockup}},
        {"site", {tool_name::kBuildWebsite}},
        {"biz",
         {tool_name::kLaunchBusiness, tool_name::kStartMission, tool_name::kMissionStatus,
          tool_name::kRecordMoney, tool_name::kMoneyReport, tool_name::kCompanyHistory,
          tool_name::kConnectSales, tool_name::kGrowCatalog, tool_name::kPublishSite,
          tool_name::kBusinessReview}},
        {"biz2",
         {tool_name::kContentPack, tool_name::kPricingPlan, tool_name::kFindCustomers,
          tool_name::kAdCampaign, tool_name::kInvestorPitch, tool_name::kImproveSite}},
    };
    auto* m = new std::map<std::string_view, std::string_view>();
    for (const auto& [group, names] : rows) {
      for (std::string_view name : names) (*m)[name] = group;
    }
    return m;
  }();
  return *groups;
}

// Group -> the words that ask for it, searched as written (blanks included).
const WordTable& groupTriggers() {
  // There is no "core" row because wantedGroups always includes it. A word may stand in several
  // rows: "customer" asks for both "biz" and "biz2". Entries must be lower case, as they are
  // compared with lowered text.
  static const auto* triggers = new WordTable{
      {"roblox", {"roblox", "luau", "studio", "datastore", "remoteevent", "obby", "tycoon"}},
      {"phone",
       {"phone", "text me", "texts", "sms", "telegram", "discord", "notify", "ntfy",
        "notification"}},
      {"image",
       {"image", "picture", "logo", "design", "draw", "shirt", "tee", "merch", "poster", "sticker",
        "mockup", "art", "photo", "hoodie", "print"}},
      {"site", {"website", "site", "landing", "web page", "webpage", "homepage", "portfolio"}},
      {"biz",
       {"business", "brand", "store", "shop", "sell", "profit", "money", "sales", "customer",
        "mission", "autopilot", "handle everything", "company", "startup", "launch", "invest"}},
      {"biz2",
       {"content", "post", "caption", "pricing", "price", "margin", "customer", "outreach", "ad ",
        "ads", "advertis", "investor", "funding", "pitch", "improve the site", "conversion"}},
  };
  return *triggers;
}

// A word in an MCP server's name -> the words that make that server relevant.
const WordTable& mcpKeywords() {
  // The keys are looked for anywhere in the lowered server name, so "my-blender-tools" gets the
  // blender words.
  static const auto* keywords = new WordTable{
      {"roblox",
       {"roblox", "studio", "my place", "the place", "workspace", "explorer", "in game", "playtest",
        "play test", "insert", "luau script"}},
      {"blender", {"blender", "3d model", "mesh", "render", "scene"}},
  };
  return *keywords;
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether `word` first occurs in `text` after a byte that is not a-z or 0-9. Only the first
// occurrence counts.
bool triggers(std::string_view text, std::string_view word) {
  const size_t at = text.find(word);
  if (at == std::string_view::npos) return false;
  // Only the start of the word is checked, not its end: "art" is found in "artwork" but not in
  // "start". Bytes of non-ASCII letters count as a boundary.
  return at == 0 || !lowerOrDigit(text[at - 1]);
}

}  // namespace

// An empty result means the tool has no group, which keeps it out of every lean mission.
std::string_view toolGroup(std::string_view name) {
  auto it = toolGroups().find(name);
  return it == toolGroups().end() ? std::string_view() : it->second;
}

std::set<std::string> wantedGroups(const Chat& chat) {
  std::set<std::string> groups = {"core"};
  if (chat.edition.find("business") != std::string::npos) groups.insert("biz");
  std::string text = " ";
  for (const Message& m : chat.messages) {
    // The blank after each message keeps the last word of one from joining the first of the next,
    // and lets "ad " match at the very end of a message.
    if (m.role == "user") text += lowerASCII(m.content) + " ";
    for (const ToolCall& call : m.tool_calls) {
      // A tool called earlier keeps its whole group on offer, even when no user message contains a
      // word for it.
      if (std::string_view g = toolGroup(call.name); !g.empty()) groups.emplace(g);
    }
  }
  for (const auto& [group, words] : groupTriggers()) {
    for (std::string_view word : words) {
      if (triggers(text, word)) {
        groups.emplace(group);
        break;
      }
    }
  }
  // This comes after the loop because "biz" may stem from the edition, an earlier call or a word.
  // "grow my shop" gets "biz" from "shop" and then "biz2"; "grow tomatoes" gets neither.
  if (groups.contains("biz") &&
      (text.find("grow") != std::string::npos || text.find("market") != std::string::npos)) {
    groups.insert("biz2");
  }
  return groups;
}

bool mcpRelevant(const Chat& chat, std::string_view server) {
  const std::string name = lowerASCII(server);
  std::vector<std::string_view> words;
  for (const auto& [key, list] : mcpKeywords()) {
    if (name.find(key) != std::string::npos) words.insert(words.end(), list.begin(), list.end());
  }
  size_t start = 0;
  // Runs one step past the end so that the last piece is taken too. Pieces under four characters
  // are skipped as too common: "my-notes_db" adds just "notes". The views point into name, which
  // must outlive words.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-' || name[i] == ' ') {
      if (i - start > 3) words.push_back(std::string_view(name).substr(start, i - start));
      start = i + 1;
    }
  }
  // Tool names of a server are compared in their safeName form, lowered on both sides. One earlier
  // call is enough to keep the server relevant, whatever the user wrote.
  const std::string prefix = lowerASCII(safeName(server)) + "__";
  for (auto m = chat.messages.rbegin(); m != chat.messages.rend(); ++m) {
    for (const ToolCall& call : m->tool_calls) {
      if (lowerASCII(call.name).starts_with(prefix)) return true;
    }
    // The calls above are checked first because they sit on messages that this line skips.
    if (m->role != "user") continue;
    const std::string content = lowerASCII(m->content);
    for (std::string_view word : words) {
      // Unlike triggers, this accepts a match in the middle of a word.
      if (content.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

ChatToolset toolset(const Chat& chat, const ModelSpec* model, bool lean) {
  if (chat.source != "mission") return chatToolset(model, lean);
  const std::set<std::string> groups = wantedGroups(chat);
  const Edition& edition = findEdition(chat.edition);
  // The plan tool is held back from fast editions and those below generation 2, lean or not.
  const bool planning = edition.gen >= 2 && !edition.fast;

  ChatToolset out;
  std::vector<std::string> names;
  for (const ToolDef& t : activeBuiltins()) {
    if (lean) {
      std::string_view group = toolGroup(t.name);
      // Both tests are needed: a tool without a group is dropped just like one whose group was not
      // asked for.
      if (group.empty() || !groups.contains(std::string(group))) continue;
    }
    if (t.name == tool_name::kUpdatePlan && !planning) continue;
    if (lean) {
      out.tools.push_back(
          offeredTool(t.name, shortDesc(t.desc, kLeanToolDescBytes), stripDescs(t.params)));
    } else {
      out.tools.push_back(offeredTool(t.name, t.desc, t.params));
    }
    // Collected after the filters, so the prompt is given no built-in tool that the request lacks.
    names.push_back(t.name);
  }
  MCPToolOffer mcp;
  if (lean) {
    // The filter holds chat by reference, so it may only be called while this function runs.
    mcp = mcpManager().tools([&](const std::string& s) { return mcpRelevant(chat, s); },
                             kLeanMCPDescBytes);
  } else {
    mcp = mcpManager().tools(nullptr, kMCPDescBytes);
  }
  for (Json& entry : mcp.tools) out.tools.push_back(std::move(entry));
  out.refs = mcpToolRefs(mcp.refs);
  // Each step feeds the next: the apps are read from out.refs, and the prompt needs the apps.
  out.apps = connectedApps(out.refs);
  out.system = systemPrompt(model, names, out.apps, lean);
  return out;
}

}  // namespace tavrin
