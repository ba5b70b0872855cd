#include "missions/planner_context.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "missions/books/notebook.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

constexpr size_t kResultCut = 400;
constexpr size_t kIdeasShown = 5;

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

std::string missionFolder(const Mission& m) {
  if (!plainName(m.name)) return "";
  return projectsRoot() + "/" + m.name;
}

std::string notebook(const Mission& m, size_t maxBytes) {
  const std::string folder = missionFolder(m);
  if (folder.empty()) return "";
  return fileTail(folder + "/NOTEBOOK.md", maxBytes);
}

std::string recentResults(const Mission& m, size_t n) {
  std::string out;
  size_t shown = 0;
  for (auto it = m.tasks.rbegin(); it != m.tasks.rend() && shown < n; ++it) {
    if (it->status != TaskStatus::kDone && it->status != TaskStatus::kFailed) continue;
    std::string result = it->result;
    std::replace(result.begin(), result.end(), '\n', ' ');
    std::replace(result.begin(), result.end(), '\r', ' ');
    out += fmt::format("- [{} · {} · {}] {}\n", it->status.text(), it->agent, it->title,
                       cutText(result, kResultCut));
    ++shown;
  }
  return shown == 0 ? "(nothing done yet)" : out;
}

std::string ownerIdeasBlock(const Mission& m) {
  if (m.ideas.empty()) return "";
  std::string out =
      "\nOWNER'S IDEAS & INSTRUCTIONS (top priority — build the next cycle around the newest ones "
      "unless already done):\n";
  const size_t from = m.ideas.size() > kIdeasShown ? m.ideas.size() - kIdeasShown : 0;
  for (size_t i = from; i < m.ideas.size(); ++i) {
    out += fmt::format("- [{}] {}\n", noteTime(m.ideas[i].time), m.ideas[i].text);
  }
  return out;
}

}  // namespace tavrin
