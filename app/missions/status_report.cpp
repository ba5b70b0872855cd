#include "missions/status_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/loop/approvals_inbox.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

constexpr size_t kReported = 4;
constexpr size_t kGoalBytes = 60;
constexpr size_t kSummaryBytes = 220;

}  // namespace

std::string statusReport() { return statusReportOf(listMissions(), inboxList().size()); }

std::string phoneStatusReport() { return statusReportOf(listMissions(), inboxList().size(), true); }

std::string statusReportOf(const std::vector<Mission>& missions, size_t waiting, bool plain) {
  auto shown = [plain](const std::string& words) { return plain ? stripMarkdown(words) : words; };
  if (missions.empty())
    return "No missions yet. Text me a goal, e.g. \"start a T-shirt business\".";
  std::string out;
  for (size_t i = 0; i < missions.size() && i < kReported; ++i) {
    const Mission& m = missions[i];
    auto done = std::count_if(m.tasks.begin(), m.tasks.end(),
                              [](const MTask& t) { return t.status == TaskStatus::kDone; });
    out += fmt::format("🎯 {} — {} (cycle {}, {}/{} tasks)\n", cutText(shown(m.goal), kGoalBytes),
                       m.status.text(), m.cycle, done, m.tasks.size());
    if (!m.summary.empty()) {
      std::string summary = shown(m.summary);
      std::replace_if(
          summary.begin(), summary.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      out += fmt::format("   {}\n", cutText(summary, kSummaryBytes));
    }
    for (const MTask& t : m.tasks) {
      if (t.status == TaskStatus::kDoing) {
        out += fmt::format("   now: {} ({})\n", shown(t.title), t.agent);
      }
    }
  }
  if (waiting > 0) {
    out += fmt::format("🔐 {} action(s) waiting for your OK — text \"approvals\".", waiting);
  }
  return std::string(trimSpace(out));
}

}  // namespace tavrin
