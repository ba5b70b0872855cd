/*
 * Runs the company's regular business round: it polls the store for sales and, on Sunday evenings,
 * writes the owner a letter about the week. ceoLoop calls ceoTick at the sales pace; ceoTick
 * decides whether a letter is due and sendLetter has ownerLetter compose it, then marks the week,
 * texts it, saves it and posts it to a mission. The model supplies only the wording, while the
 * money line is computed from the ledger. Two pieces of state prevent repeats: the saved week in
 * the sales config, and an in-memory backoff for a model that gives no answer.
 */
#include "missions/business/owner_letter.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <chrono>
#include <filesystem>

#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/upkeep/llm_json.h"
#include "base/backoff.h"
#include "base/first_line.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/unicode_text.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/business/sales.h"
#include "missions/mission.h"
#include "missions/posts.h"
#include "missions/status_report.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kWorkLines = 40;
constexpr std::string_view kMalformed = "the letter came out malformed — skipped this week";

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shape the model's answer must take. All five fields are required, so a section with nothing to
// say arrives as an empty list, which ownerLetter then leaves out of the text.
Json letterSchema() {
  const Json text = {{"type", "string"}};
  const Json list = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 5}};
  return {{"type", "object"},
          {"properties",
           {{"headline", text},
            {"built", list},
            {"numbers", text},
            {"next_week", list},
            {"need_from_owner", list}}},
          {"required", {"headline", "built", "numbers", "next_week", "need_from_owner"}}};
}

// Counts code points in the Unicode letter categories, not bytes, so accented and non-Latin text
// is measured fairly: "Añ1" has 2 letters although it takes 4 bytes.
size_t countLetters(std::string_view s) {
  size_t n = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) {
      // An invalid sequence gives a length of zero or less; stepping over one byte keeps the loop
      // moving towards the end.
      len = 1;
    } else {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
          ++n;
          break;
        default:
          break;
      }
    }
    p += len;
    left -= len;
  }
  return n;
}

// Strips "•", "-", "*", blanks, tabs and double quotes from both ends.
std::string_view stripBullets(std::string_view s) {
  // The bullet takes three bytes in UTF-8, so it is compared as a string; the other marks are
  // single bytes and can be looked up by character.
  static constexpr std::string_view kBullet = "•";
  // Repeats until a pass removes nothing, since marks come in mixed runs: "- • \"Open the shop\""
  // loses the dash, the blanks, the bullet and the quote in turn.
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
      more = true;
    } else if (std::string_view("-* \t\"").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      more = true;
    }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (s.ends_with(kBullet)) {
      s.remove_suffix(kBullet.size());
      more = true;
    } else if (std::string_view("-* \t\"").find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
      more = true;
    }
  }
  return trimSpace(s);
}

std::string joinItems(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The model's list `name`, cleaned and cut to the schema's 5 items.
std::vector<std::string> letterList(const Json& answer, std::string_view name) {
  std::vector<std::string> items;
  readStrings(answer, name, items);
  items = cleanLetterItems(items);
  // Cut after the cleaning so that junk takes no places: of 7 items with 2 greetings among them,
  // all 5 useful ones remain.
  if (items.size() > 5) items.resize(5);
  return items;
}

// Saves the letter as company/LETTER-YYYY-MM-DD.md, dated by local time. It runs after the letter
// has gone out, so a failure is only logged.
void writeLetterFile(std::time_t now, const std::string& letter) {
  const std::string dir = pathIn({"company"});
  std::error_code ec;
  // create_directory returns true only when it made the folder, so the permissions of an existing
  // one are left alone.
  if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  char date[16];
  std::tm tm = localTm(now);
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const std::string path = pathIn({"company", std::string("LETTER-") + date + ".md"});
  if (auto w = writeFileAtomic(path, letter, 0644); !w) {
    logf("[sales] the owner's letter was sent but not saved: {}", w.error().message());
  }
}

// The letter's pace while the model gives no answer: the loop ticks every 5 minutes of the
// evening, and a failing model server must not be asked at each one. A malformed letter is asked
// again at the next tick.
Backoff& letterBackoff() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* b = new Backoff();
  return *b;
}

// Composes and delivers the letter for `week`. Returning early leaves the week unmarked, so a
// later tick of the same evening can try again.
void sendLetter(const Context& ctx, std::time_t now, const std::string& week) {
  // The letter gets ten minutes of its own and carries the background mark, as it is not part of a
  // chat with the owner.
  WithCancel letterCtx = withTimeout(withBgMark(ctx), 10min);
  auto letter = ownerLetter(letterCtx.ctx);
  if (!letter) {
    const Error& e = letter.error();
    // failed() stands last so that short-circuiting keeps malformed and canceled letters out of
    // the backoff; only a missing answer slows down the next attempt.
    if (!e.is(ErrorCode::kInvalidArgument) && !e.is(ErrorCode::kCanceled) &&
        letterBackoff().failed()) {
      logf("[sales] the owner's letter got no answer: {} — trying again in {} min, then less often",
           e.message(),
           std::chrono::duration_cast<std::chrono::minutes>(Backoff::kFirstPause).count());
    }
    return;
  }
  letterBackoff().succeeded();
  // The week is saved before anything goes out. A stop between the two steps then costs one letter
  // instead of sending it twice.
  auto marked = saveSales([&](SalesConfig& c) { c.last_letter = week; });
  // Without the week's mark every later tick would send it again.
  if (!marked) {
    logf("[sales] the owner's letter was not sent: {}", marked.error().message());
    return;
  }
  // The file and the mission post keep the model's Markdown; a phone shows it raw.
  textOwner(stripMarkdown(*letter));
  writeLetterFile(now, *letter);
  appendHistory("Weekly owner's letter sent.");
  std::string_view post = *letter;
  // The mailbox sign is dropped for the mission post; its length is taken from the string because
  // the emoji is several bytes long.
  if (post.starts_with("📬 ")) post.remove_prefix(std::string_view("📬 ").size());
  // Only the first running autopilot mission in the list gets the post, so the letter does not
  // appear once per mission.
  for (const Mission& m : listMissions()) {
    if (m.autopilot && m.status == MissionStatus::kRunning) {
      missionPost(m, post);
      break;
    }
  }
}

ToolOutcome runCompanyHistory(const Context&, const Args&) {
  std::string history = companyHistory(6000);
  if (trimSpace(history).empty()) history = "(nothing yet)";
  return {.text = statusReport() + "\n" + ledgerSummary() + "\n\nHistory:\n" + history, .ok = true};
}

}  // namespace

// Uses the ISO year (%G) that belongs to the ISO week (%V), not the calendar year: 1 January 2027
// falls in 2026-W53. ISO weeks end on Sunday, so all of a Sunday evening shares one key.
std::string isoWeek(std::time_t t) {
  std::tm tm = localTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%G-W%V", &tm);
  return buf;
}

// Drops the entries that are no real list items and strips the marks from the rest, since
// ownerLetter adds its own bullets. Order and duplicates are kept.
std::vector<std::string> cleanLetterItems(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& raw : items) {
    std::string_view item = stripBullets(raw);
    // Fewer than 4 letters is too little for a statement ("ok 12" has 2), and braces or brackets
    // suggest that JSON leaked into the text.
    if (countLetters(item) < 4 || item.find_first_of("{}[]") != std::string_view::npos) continue;
    const std::string lower = lowerASCII(item);
    // Greetings belong to a letter's opening, not its lists. "hi " is matched with its blank so
    // that items such as "Hired a printer" survive.
    if (lower.starts_with("hello") || lower.starts_with("dear") || lower.starts_with("hi ")) {
      continue;
    }
    out.emplace_back(item);
  }
  return out;
}

// Gathers the week's facts, has the model phrase them and builds the final text. It changes
// nothing itself; a failed request passes on its own error, and an unusable answer becomes
// kInvalidArgument, which sendLetter treats differently.
Result<std::string> ownerLetter(const Context& ctx) {
  const std::time_t now = missionNow();
  std::tm start = localTm(now);
  // The day may drop to zero or below; mktime carries it into the month before. 3 December minus 7
  // is day -4, which becomes 26 November at the same local time.
  start.tm_mday -= 7;
  start.tm_isdst = -1;  // whatever is in force on that day
  const int64_t weekStart = static_cast<int64_t>(std::mktime(&start));
  const LedgerTotals week = ledgerTotals(weekStart);
  const LedgerTotals all = ledgerTotals(0);

  std::vector<std::string> lines;
  for (const Mission& m : listMissions()) {
    for (const MTask& t : m.tasks) {
      // Counts tasks finished exactly at the start of the week as well.
      if (t.status != TaskStatus::kDone || t.finished < weekStart) continue;
      lines.push_back(
          fmt::format("[{}] {}: {}", m.name, t.title, cutText(firstLine(t.result), 160)));
    }
  }
  // Bounds the prompt by keeping the last 40 lines in listing order: with 45 lines the first 5 go.
  if (lines.size() > kWorkLines) lines.erase(lines.begin(), lines.end() - kWorkLines);

  const std::string user = fmt::format(
      "Write this week's letter to the owner, as the CEO running their companies. Honest, "
      "specific, short.\nREAL money this week: in ${:.2f}, out ${:.2f}, profit ${:.2f}. All time: "
      "in ${:.2f}, profit ${:.2f}.\nWork completed this week:\n- {}\nRecent company history:\n{}",
      week.income, week.costs, week.income - week.costs, all.income, all.income - all.costs,
      joinItems(lines, "\n- "), companyHistory(2000));
  Json answer;
  auto asked = llmJSON(ctx,
                       "You are Tavrin, the autonomous CEO of the owner's businesses. Never invent "
                       "numbers or results.",
                       user, letterSchema(), 1200, answer);
  if (!asked) return fail(asked.error());

  std::string headline;
  readString(answer, "headline", headline);
  headline = std::string(trimSpace(headline));
  const std::vector<std::string> built = letterList(answer, "built");
  const std::vector<std::string> next = letterList(answer, "next_week");
  const std::vector<std::string> need = letterList(answer, "need_from_owner");
  // A letter needs a headline without braces and at least one entry under built or next week;
  // requests to the owner alone do not make one.
  if (headline.empty() || headline.find_first_of("{}") != std::string::npos ||
      (built.empty() && next.empty())) {
    return fail(ErrorCode::kInvalidArgument, std::string(kMalformed));
  }

  const std::tm today = localTm(now);
  std::string letter = fmt::format("📬 Owner's letter — week of {} {}\n\n{}\n\n",
                                   kMonths[today.tm_mon], today.tm_mday, headline);
  // The amounts come from the ledger totals computed above, not from the model's answer, so the
  // figures the owner reads do not depend on its arithmetic.
  letter += fmt::format("💵 This week: ${:.2f} in · profit ${:.2f} (all time profit ${:.2f})\n\n",
                        week.income, week.income - week.costs, all.income - all.costs);
  if (!built.empty()) letter += "Built:\n• " + joinItems(built, "\n• ") + "\n\n";
  if (!next.empty()) letter += "Next week:\n• " + joinItems(next, "\n• ") + "\n\n";
  if (!need.empty()) letter += "Need from you:\n• " + joinItems(need, "\n• ") + "\n";
  return letter;
}

// One round: the sales poll runs on every tick, the letter only when all the conditions below
// hold. The poll comes first so that sales it has just recorded are in the ledger when the letter
// adds up the week.
void ceoTick(const Context& ctx) {
  {
    // The two-minute limit covers the poll alone; the block ends before the letter, which starts
    // from the caller's ctx.
    WithCancel pollCtx = withTimeout(ctx, 2min);
    SalesPoll poll = pollSales(pollCtx.ctx);
    if (poll.recorded > 0) {
      appendHistory(fmt::format("{} new sale(s) recorded from the store.", poll.recorded));
    } else if (poll.error) {
      logf("[sales] {}", poll.error->message());
    }
  }
  const std::time_t now = missionNow();
  const std::tm local = localTm(now);
  const std::string week = isoWeek(now);
  // Open from 18:00 to midnight on Sunday, local time. A letter that has not gone out by then is
  // not made up for on Monday.
  if (local.tm_wday != 0 || local.tm_hour < 18 || !hasActiveAutopilot()) return;
  // The saved mark survives a restart, while the backoff lives in memory and starts fresh.
  if (loadSales().last_letter == week || !letterBackoff().due()) return;
  sendLetter(ctx, now, week);
}

// The backoff is shared by the whole process, so a test that made the model fail would otherwise
// hold back the letter in the next one.
void resetLetterBackoffForTest() { letterBackoff().succeeded(); }

// The first tick runs at once, without waiting for the pace. The pace is read again on every pass,
// and the loop ends when sleepFor returns false.
void ceoLoop(const Context& ctx) {
  do {
    ceoTick(ctx);
  } while (sleepFor(ctx, missionPace().salesPoll));
}

std::vector<ToolDef> ceoTools() {
  return {
      connectSalesTool(),
      {
          .name = tool_name::kCompanyHistory,
          .desc = "Everything the company has done: history log, businesses, missions and real "
                  "money. Use when the owner asks what we built, how it's going, or to catch up.",
          .params = obj(Json::object()),
          .risk = "read",
          .run = runCompanyHistory,
      },
  };
}

}  // namespace tavrin
