// The missions' status report: what the owner hears when asking how things are going (the phone's
// status reply and daily report, the mission_status tool, the agent's status note). Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "missions/mission.h"

namespace tavrin {

// statusReportOf(listMissions(), the number of entries in the approvals inbox).
std::string statusReport();

// The same for the owner's phone: statusReportOf(..., plain = true).
std::string phoneStatusReport();

// "No missions yet. Text me a goal, e.g. \"start a T-shirt business\"." without missions;
// otherwise for each of the first 4 (the newest): "🎯 <goal cut to 60 bytes> — <status> (cycle
// N, D/T tasks)", its summary on a line "   <summary, line breaks as blanks, cut to 220 bytes>"
// when it has one, and "   now: <title> (<agent>)" for each task in "doing"; then, when
// `waiting` is above 0, "🔐 N action(s) waiting for your OK — text \"approvals\"."; the whole
// trimmed. Cuts add the shared cut note. With `plain`, the model's words in it (goals, summaries,
// task titles) are read as Markdown and written as plain text (stripMarkdown) before they are cut,
// for a phone, which shows marks raw.
std::string statusReportOf(const std::vector<Mission>& missions, size_t waiting,
                           bool plain = false);

}  // namespace tavrin
