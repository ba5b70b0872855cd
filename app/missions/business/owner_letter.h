// The CEO loop: the store sales poll every 5 minutes and, on
// Sunday evenings while a mission runs on autopilot, the weekly owner's letter (to the phone,
// company/LETTER-<date>.md, the history and the newest running autopilot mission's chat). Also
// the agent rows connect_sales and company_history. The week marker is sales.json's last_letter.
// Thread-safe; the loop itself is one task.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace tavrin {

// Polls store sales at once and then every 5 minutes, and writes the weekly owner's letter.
void ceoLoop(const Context& ctx);

// One round of the loop: the poll (2-minute limit; "%d new sale(s) recorded from the store." in
// the history, or "[sales] <error>" logged when none was recorded), then the letter when it is
// due (Sunday, 18:00 local or later, an active autopilot mission, last_letter not this week).
// A letter the model gave no answer for (an error other than a malformed letter or a cancel) is
// asked again only after a growing pause (base/backoff.h), logged once per row of failures.
void ceoTick(const Context& ctx);

// Ends the letter's pause after failures. Tests only.
void resetLetterBackoffForTest();

// "2026-W50": the ISO year and week of the local time `t`.
std::string isoWeek(std::time_t t);

// The week's letter, written by the model from the ledger, the week's finished tasks (the last
// 40) and the history. Errors: llmJSON's; "the letter came out malformed — skipped this week".
[[nodiscard]] Result<std::string> ownerLetter(const Context& ctx);

// The letter's items with bullets, dashes, stars, blanks and quotes stripped from both ends,
// without greetings ("hello", "dear", "hi "), JSON-looking items and items of fewer than 4
// letters (of any script), in their order.
std::vector<std::string> cleanLetterItems(const std::vector<std::string>& items);

// The rows connect_sales and company_history, in that order.
std::vector<ToolDef> ceoTools();

}  // namespace tavrin
