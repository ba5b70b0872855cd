/*
 * Tells work requests from talk, trimming first so that blank padding cannot carry a short
 * question past 40 bytes.
 */
#include "agent/loop/work_turn.h"

#include "agent/loop/repeat_checks.h"
#include "base/unicode_text.h"
#include "runtime/cloud/own_cloud.h"

namespace tavrin {

bool workTurn(std::string_view text) {
  text = trimSpace(text);
  if (text.find("```") != std::string_view::npos) return true;
  return matchesHardTask(text) && (looksLikeTask(text) || text.size() > 40);
}

}  // namespace tavrin
