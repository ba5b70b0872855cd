#include "launch/research.h"

#include <re2/re2.h>

#include "agent/upkeep/activity.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "runtime/engine/lean_mode.h"
#include "store/settings.h"
#include "tools/table/tool_table.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

constexpr size_t kResultBytes = 2500;

const RE2& linkPattern() {
  static const RE2* re = new RE2(R"((https?://[^\s)\]>"]+))");
  return *re;
}

}  // namespace

std::set<std::string> linksIn(std::string_view text) {
  std::set<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string link;
  while (RE2::FindAndConsume(&rest, linkPattern(), &link)) {
    while (!link.empty() && (link.back() == '.' || link.back() == ',')) link.pop_back();
    out.insert(link);
  }
  return out;
}

WebResearch webLookupForTest(const Context& ctx, const std::vector<std::string>& queries,
                             const ToolDef* search) {
  WebResearch out;
  if (search == nullptr || !search->run || !getSettings().internet_tools) return out;
  for (const std::string& q : queries) {
    if (ctx.done()) break;
    setActivity(ctx, "Searching: " + q);
    const ToolOutcome r = search->run(ctx, Args(Json{{"query", q}}));
    if (!r.ok) continue;
    out.text += "## " + q + "\n" + cutText(r.text, kResultBytes) + "\n";
    // The links of the whole result, its cut-off tail included.
    out.links.merge(linksIn(r.text));
  }
  return out;
}

WebResearch webLookup(const Context& ctx, const std::vector<std::string>& queries) {
  return webLookupForTest(ctx, queries, toolByName(tool_name::kWebSearch));
}

std::string realLink(std::string_view link, const std::set<std::string>& links) {
  const std::string trimmed(trimSpace(link));
  if (trimmed.empty() || !links.contains(trimmed)) return "";
  return trimmed;
}

int leanN(int lean, int full) { return isLean() ? lean : full; }

}  // namespace tavrin
