#include "missions/books/ledger.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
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

namespace fs = std::filesystem;

std::string ledgerPath() { return pathIn({"ledger.json"}); }
std::string archivePath() { return pathIn({"ledger-archive.jsonl"}); }

// A change that would leave ledger.json over kArchiveFrom bytes first moves its oldest entries to
// the archive until at most kArchiveKeep are left: well below the read limit, so the file always
// reads, and far enough below the mark that the next move is many entries away.
constexpr uint64_t kArchiveFrom = kGrowingFileLimit / 4 * 3;
constexpr uint64_t kArchiveKeep = kGrowingFileLimit / 2;
// A change reads a ledger that grew past the read limit (an older program let it) up to this, so
// the change can move the oldest entries out and make it readable again.
constexpr uint64_t kChangeReadLimit = kAnswersFileLimit;
constexpr uint64_t kArchiveReadLimit = kChatFileLimit;
// An entry's bytes in ledger.json at most beyond its one-line form: the indent, the blanks after
// the colons and the line breaks.
constexpr uint64_t kIndentRoom = 64;

// Whether the file that does not decode was logged already (once until it is replaced).
bool brokenLogged = false;  // guarded by ledgerMu()

struct Stored {
  std::vector<LedgerEntry> entries;
  bool broken = false;  // read but did not decode: kept as a copy before the next write
  std::string brokenWhy;  // when broken: "<path> does not decode (<reason>)"
  uint64_t bytes = 0;     // the size of the file read
};

// The archived entries' money (id, time and amount only), each id once.
struct ArchiveCache {
  bool loaded = false;
  uintmax_t size = 0;
  fs::file_time_type written{};
  std::vector<LedgerEntry> entries;
};
ArchiveCache& archiveCache() {  // guarded by ledgerMu()
  static auto* c = new ArchiveCache();
  return *c;
}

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
Result<Stored> readLocked(uint64_t limit = kGrowingFileLimit) {
  Stored stored;
  const std::string path = ledgerPath();
  auto text = readStoredFile(path, limit);
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) return stored;
    return fail(text.error().wrap("ledger file is unreadable"));
  }
  stored.bytes = text->size();
  auto json = parseJSON(*text);
  // An element that is not an entry would be dropped by the next write: broken too.
  bool list = json && (json->is_null() || json->is_array());
  if (list && json->is_array()) {
    for (const Json& e : *json) list = list && e.is_object();
  }
  if (!list) {
    stored.broken = true;
    stored.brokenWhy = fmt::format("{} does not decode ({})", path,
                                   json ? "not a list of entries" : json.error().message());
    if (brokenLogged) return stored;
    brokenLogged = true;
    logf("[ledger] {}; reading it as empty", stored.brokenWhy);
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

// The archive's entries, read again only when the file's size or time changed. Errors: the
// read's; a missing archive is an empty one.
Result<const std::vector<LedgerEntry>*> archivedLocked() {
  ArchiveCache& cache = archiveCache();
  const std::string path = archivePath();
  std::error_code sizeError, timeError;
  const uintmax_t size = fs::file_size(path, sizeError);
  const fs::file_time_type written = fs::last_write_time(path, timeError);
  const bool known = !sizeError && !timeError;
  if (known && cache.loaded && cache.size == size && cache.written == written) {
    return &cache.entries;
  }
  cache = ArchiveCache{};
  auto text = readStoredFile(path, kArchiveReadLimit);
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) return &cache.entries;
    return fail(text.error().wrap("ledger archive is unreadable"));
  }
  std::set<std::string> ids;
  for (std::string_view line : splitOn(*text, '\n')) {
    auto json = parseJSON(line);
    if (!json || !json->is_object()) continue;  // a blank line, or one a crash cut short
    LedgerEntry e = entryFromJSON(*json);
    if (!ids.insert(e.id).second) continue;
    cache.entries.push_back({.id = std::move(e.id), .time = e.time, .amount = e.amount});
  }
  cache.loaded = known;
  cache.size = size;
  cache.written = written;
  return &cache.entries;
}

// Everything the totals count: the archived entries the ledger does not also hold (a crash
// between the archive's write and the ledger's leaves an entry in both), then the ledger's.
struct Books {
  std::vector<LedgerEntry> entries;
  std::optional<Error> error;  // the ledger or its archive could not be read
};

Books readBooks() {
  std::lock_guard lock(ledgerMu());
  Books books;
  auto stored = readLocked();
  if (!stored) {
    books.error = stored.error();
    return books;
  }
  if (stored->broken) books.error = Error(ErrorCode::kInvalidArgument, stored->brokenWhy);
  auto archived = archivedLocked();
  if (!archived) {
    if (!books.error) books.error = archived.error();
  } else if (!(*archived)->empty()) {
    std::set<std::string_view> held;
    for (const LedgerEntry& e : stored->entries) held.insert(e.id);
    for (const LedgerEntry& e : **archived) {
      if (!held.contains(e.id)) books.entries.push_back(e);
    }
  }
  books.entries.insert(books.entries.end(), std::make_move_iterator(stored->entries.begin()),
                       std::make_move_iterator(stored->entries.end()));
  return books;
}

// Moves the oldest entries (never the newest) to the archive, one line each, until the rest takes
// at most kArchiveKeep bytes in ledger.json. The archive is replaced whole and synced before the
// caller writes the ledger without them, so an entry is always in one file or both.
Result<void> archiveOldLocked(std::vector<LedgerEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  uint64_t total = 0;
  for (const LedgerEntry& e : entries) {
    lines.push_back(toJSON(ledgerEntryToJSON(e)));
    total += lines.back().size() + kIndentRoom;
  }
  size_t cut = 0;
  while (cut + 1 < entries.size() && total > kArchiveKeep) {
    total -= lines[cut].size() + kIndentRoom;
    ++cut;
  }
  if (cut == 0) return {};
  const std::string path = archivePath();
  auto old = readStoredFile(path, kArchiveReadLimit);
  if (!old && !old.error().is(ErrorCode::kNotFound)) {
    return fail(old.error().wrap("ledger archive is unreadable"));
  }
  std::string text = old ? std::move(*old) : std::string();
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (size_t i = 0; i < cut; ++i) text += lines[i] + "\n";
  archiveCache() = ArchiveCache{};
  if (auto w = writeFileAtomic(path, text, 0644); !w) {
    return fail(w.error().wrap("archiving the oldest ledger entries"));
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(cut));
  logf("[ledger] moved the {} oldest entries to {}", cut, path);
  return {};
}

// Keeps ledger.json readable once `entries` (about `bytes` in the file) are written: past
// kArchiveFrom the oldest go to the archive. An archive that fails is logged while the file still
// reads without it; past the read limit it is the change's error.
Result<void> keepReadableLocked(std::vector<LedgerEntry>& entries, uint64_t bytes) {
  if (bytes <= kArchiveFrom) return {};
  auto moved = archiveOldLocked(entries);
  if (moved) return {};
  if (bytes > kGrowingFileLimit) return fail(moved.error());
  logf("[ledger] {}", moved.error().message());
  return {};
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

std::vector<LedgerEntry> loadLedger() {
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked();
  if (!stored) return {};
  return std::move(stored->entries);
}

Result<LedgerEntry> addLedger(LedgerEntry e) {
  if (!isLedgerAmount(e.amount)) {
    return fail(ErrorCode::kInvalidArgument, "the amount is not a plausible number of dollars");
  }
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked(kChangeReadLimit);
  if (!stored) return fail(stored.error());
  e.id = newID();
  e.time = missionNow();
  stored->entries.push_back(e);
  const uint64_t bytes = stored->bytes + toJSON(ledgerEntryToJSON(e)).size() + kIndentRoom;
  if (auto kept = keepReadableLocked(stored->entries, bytes); !kept) return fail(kept.error());
  if (auto w = writeLocked(stored->entries, stored->broken); !w) return fail(w.error());
  return e;
}

Result<bool> removeLedger(std::string_view id) {
  std::lock_guard lock(ledgerMu());
  auto stored = readLocked(kChangeReadLimit);
  if (!stored) return fail(stored.error());
  auto& entries = stored->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const LedgerEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  entries.erase(it);
  if (auto kept = keepReadableLocked(entries, stored->bytes); !kept) return fail(kept.error());
  if (auto w = writeLocked(entries, stored->broken); !w) return fail(w.error());
  return true;
}

LedgerTotals ledgerTotals(int64_t since) { return totalsOf(readBooks().entries, since); }

std::string money(double amount) {
  if (amount < 0) return fmt::format("-${:.2f}", -amount);
  return fmt::format("${:.2f}", amount);
}

std::string ledgerSummary() {
  // One read for all three windows, so they agree with each other.
  const Books books = readBooks();
  // A ledger that does not read may hold every entry: it is never shown as no money.
  if (books.error) return "💰 The money ledger can't be read: " + books.error->message();
  const std::vector<LedgerEntry>& entries = books.entries;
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
