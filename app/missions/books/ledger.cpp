#include "missions/books/ledger.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "chat/store.h"
#include "missions/books/mission_pace.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

std::mutex& ledgerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string ledgerPath() { return pathIn({"ledger.json"}); }

// Whether the file that does not decode was logged already (once until it is replaced).
bool brokenLogged = false;  // guarded by ledgerMu()

struct Stored {
  std::vector<LedgerEntry> entries;
  bool broken = false;  // read but did not decode: kept as a copy before the next write
};

LedgerEntry entryFromJSON(const Json& e) {
  LedgerEntry x;
  readString(e, "id", x.id);
  readInt(e, "time", x.time);
  readDouble(e, "amount", x.amount);
  readString(e, "category", x.category);
  readString(e, "note", x.note);
  readString(e, "mission", x.mission);
  return x;
}

// Only a missing file reads as empty; a file that cannot be read is an error.
Result<Stored> readLocked() {
  Stored stored;
  const std::string path = ledgerPath();
  auto text = readStoredFile(path, kGrowingFileLimit);
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) return stored;
    return fail(text.error().wrap("ledger file is unreadable"));
  }
  auto json = parseJSON(*text);
  // An element that is not an entry would be dropped by the next write: broken too.
  bool list = json && (json->is_null() || json->is_array());
  if (list && json->is_array()) {
    for (const Json& e : *json) list = list && e.is_object();
  }
  if (!list) {
    stored.broken = true;
    if (brokenLogged) return stored;
    brokenLogged = true;
    logf("[ledger] {} does not decode ({}); reading it as empty", path,
         json ? "not a list of entries" : json.error().message());
    return stored;
  }
  if (json->is_array()) {
    stored.entries.reserve(json->size());
    for (const Json& e : *json) stored.entries.push_back(entryFromJSON(e));
  }
  return stored;
}

Result<void> writeLocked(const std::vector<LedgerEntry>& entries, bool keepOld) {
  if (keepOld) {
    auto kept = keepBrokenCopy(ledgerPath());
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      return fail(kept.error().wrap("saving the ledger"));
    }
    if (kept) logf("[ledger] kept the file that did not decode as {}", *kept);
  }
  auto written = writeJSON(ledgerPath(), ledgerToJSON(entries));
  if (!written) return fail(written.error().wrap("saving the ledger"));
  brokenLogged = false;
  return {};
}

std::vector<LedgerEntry> readEntries() {
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked();
  if (!stored) return {};
  return std::move(stored->entries);
}

LedgerTotals totalsOf(const std::vector<LedgerEntry>& entries, int64_t since) {
  LedgerTotals t;
  for (const LedgerEntry& e : entries) {
    if (e.time < since) continue;
    if (e.amount >= 0) {
      t.income += e.amount;
    } else {
      t.costs -= e.amount;
    }
  }
  return t;
}

// The local time of `now` moved back `days` calendar days, at midnight when `midnight`.
int64_t localStart(std::time_t now, int days, bool midnight) {
  std::tm tm = localTm(now);
  tm.tm_mday -= days;
  if (midnight) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // whatever is in force on that day
  return static_cast<int64_t>(std::mktime(&tm));
}

const RE2& amountPattern() {
  static const RE2 re(R"((?i)(\$\s?\d|\d+(\.\d+)?\s?(dollars|usd|bucks)|\b\d+(\.\d{1,2})?\b))");
  return re;
}
const RE2& verbPattern() {
  static const RE2 re(
      R"((?i)\b(sold|spent|paid|bought|earned|received|charged|refunded|got paid|made \$?\d))");
  return re;
}
const RE2& nounPattern() {
  static const RE2 re(
      R"((?i)\b(sale|sales|order|orders|revenue|income|expense|cost|costs|fee|fees|invoice|payout|tip|tips)\b)");
  return re;
}
const RE2& planPattern() {
  static const RE2 re(
      R"((?i)\b(budget|plan|planning|target|targeting|projected|projection|estimate|forecast|going to|will|want to|wanna|should|could|would|maybe|if)\b)");
  return re;
}

constexpr const char* kBackgroundRefusal =
    "Zivudirad can't record money by itself — only real sales and costs belong in the ledger. "
    "Store sales are recorded automatically once the owner connects the store (connect_sales); "
    "otherwise ask the owner to tell you what came in or went out.";
constexpr const char* kNotSaidRefusal =
    "Not recorded: the ledger is only for money that actually moved, and the owner didn't say any "
    "did. Never record budgets, plans, estimates or tests. If you want to suggest spending, write "
    "it in the plan and ask the owner.";

}  // namespace

bool isLedgerAmount(double amount) {
  return std::isfinite(amount) && std::fabs(amount) <= kLedgerAmountLimit;
}

Json ledgerEntryToJSON(const LedgerEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["time"] = e.time;
  // Whole dollars are written without a fraction ("-10", not "-10.0").
  if (std::isfinite(e.amount) && std::trunc(e.amount) == e.amount && std::fabs(e.amount) < 1e15) {
    j["amount"] = static_cast<int64_t>(e.amount);
  } else {
    j["amount"] = e.amount;
  }
  j["category"] = e.category;
  j["note"] = e.note;
  if (!e.mission.empty()) j["mission"] = e.mission;
  return j;
}

Json ledgerToJSON(const std::vector<LedgerEntry>& entries) {
  Json a = Json::array();
  for (const LedgerEntry& e : entries) a.push_back(ledgerEntryToJSON(e));
  return a;
}

std::vector<LedgerEntry> loadLedger() { return readEntries(); }

Result<LedgerEntry> addLedger(LedgerEntry e) {
  if (!isLedgerAmount(e.amount)) {
    return fail(ErrorCode::kInvalidArgument, "the amount is not a plausible number of dollars");
  }
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  e.id = newID();
  e.time = missionNow();
  stored->entries.push_back(e);
  if (auto w = writeLocked(stored->entries, stored->broken); !w) return fail(w.error());
  return e;
}

Result<bool> removeLedger(std::string_view id) {
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  auto& entries = stored->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const LedgerEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  entries.erase(it);
  if (auto w = writeLocked(entries, stored->broken); !w) return fail(w.error());
  return true;
}

LedgerTotals ledgerTotals(int64_t since) { return totalsOf(readEntries(), since); }

std::string money(double amount) {
  if (amount < 0) return fmt::format("-${:.2f}", -amount);
  return fmt::format("${:.2f}", amount);
}

std::string ledgerSummary() {
  // One read for all three windows, so they agree with each other.
  const std::vector<LedgerEntry> entries = readEntries();
  if (entries.empty()) {
    return "💰 No money recorded yet. (Tavrin records real sales and costs in its ledger as they "
           "happen.)";
  }
  const std::time_t now = missionNow();
  LedgerTotals today = totalsOf(entries, localStart(now, 0, true));
  LedgerTotals week = totalsOf(entries, localStart(now, 7, false));
  LedgerTotals all = totalsOf(entries, 0);
  return fmt::format(
      "💰 Profit\nToday: {} (in {}, out {})\n7 days: {}\nAll time: {} (revenue {}, costs {})",
      money(today.income - today.costs), money(today.income), money(today.costs),
      money(week.income - week.costs), money(all.income - all.costs), money(all.income),
      money(all.costs));
}

bool ownerSaidMoneyMoved(std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  if (!RE2::PartialMatch(piece, amountPattern())) return false;
  if (RE2::PartialMatch(piece, verbPattern())) return true;
  return RE2::PartialMatch(piece, nounPattern()) && !RE2::PartialMatch(piece, planPattern());
}

MoneyGate moneyFromOwner(const Context& ctx) {
  if (isBackground(ctx)) return {false, kBackgroundRefusal};
  std::shared_ptr<Turn> turn = turnOf(ctx);
  if (!turn) return {true, ""};
  auto chat = loadChat(turn->chatID);
  if (!chat) return {true, ""};
  std::string last;
  for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
    if (it->role == "user") {
      last = it->content;
      break;
    }
  }
  if (ownerSaidMoneyMoved(last)) return {true, ""};
  return {false, kNotSaidRefusal};
}

}  // namespace tavrin
