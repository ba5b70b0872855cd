#include "missions/status_report.h"

#include <fmt/format.h>

#include "agent/loop/approvals_inbox.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

constexpr size_t kReported = 4;
constexpr size_t kGoalBytes = 60;

}  // namespace

std::string statusReport() { return statusReportOf(listMissions(), inboxList().size()); }

std::string statusReportOf(const std::vector<Mission>& missions, size_t waiting) {
  if (missions.empty())
    return "No missions yet. Text me a goal, e.g. \"start a T-shirt business\".";
  std::string out;
  for (size_t i = 0; i < missions.size() && i < kReported; ++i) {
    out += fmt::format("🎯 {} — {}\n", cutText(missions[i].goal, kGoalBytes), missions[i].status);
  }
  if (waiting > 0) {
    out += fmt::format("🔐 {} action(s) waiting for your OK — text \"approvals\".", waiting);
  }
  return std::string(trimSpace(out));
}

}  // namespace tavrin
