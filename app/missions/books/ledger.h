// The folder missions/books/ holds the business's books, what users see as the money report and the
// company history: the money ledger (here), the company history (history.h), the project
// notebook (notebook.h), and the missions area's timings and clock (mission_pace.h), which
// everything above them reads.
//
// The money ledger: the business's book of real money, ledger.json in the data directory, a JSON
// array of entries oldest first (members in the declared order, `mission` left out when empty).
// Filled only from store sales, the record_money tool (when the owner said money moved: the gate
// moneyFromOwner) and the owner's own requests; entries are added or removed, never changed.
//
// The archive: a change that would take ledger.json near its read limit (kGrowingFileLimit) first
// moves its oldest entries, one JSON line each, to ledger-archive.jsonl beside it, so the ledger
// always reads and a new entry always fits. The totals and the summary count the archived money
// too; loadLedger and removeLedger see ledger.json only.
//
// Broken files: only a missing file reads as an empty ledger for a change. A file that exists but
// cannot be read is never written over (the change fails with "ledger file is unreadable: ...");
// one that does not decode is kept as ledger.json.broken-<unix time> before the next write
// replaces it. loadLedger and the totals count both as an empty ledger; the summary says the
// ledger can't be read. A change reads a ledger that an older program let grow past the read
// limit, and moves its oldest entries out.
// Thread-safe: one mutex over the ledger and its archive, held for one read or one
// read-change-write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin {

struct LedgerEntry {
  std::string id;        // newID, given when added
  int64_t time = 0;      // Unix seconds when added
  double amount = 0;     // dollars: positive income, negative expense
  std::string category;  // free text; "sales" for store sales
  std::string note;
  std::string mission;  // when not empty: the mission the money belongs to
};

// The largest amount, either way, one entry may hold: far beyond any real sale or cost of this
// business, yet small enough that every total and report stays a plain number.
inline constexpr double kLedgerAmountLimit = 1e9;

// True when `amount` is finite and within ±kLedgerAmountLimit dollars.
bool isLedgerAmount(double amount);

Json ledgerEntryToJSON(const LedgerEntry& e);
// The entries as a JSON array ([] when empty).
Json ledgerToJSON(const std::vector<LedgerEntry>& entries);

// The entries in file order; empty when the file is missing or does not read or decode.
std::vector<LedgerEntry> loadLedger();

// Appends the entry with a new id and the time now (whatever `e` held) and rewrites the file,
// archiving the oldest entries first when it nears its limit. Returns the stored entry. Errors:
// kInvalidArgument for an amount isLedgerAmount refuses (nothing written); "ledger file is
// unreadable: ..." (nothing written); the copy of a broken file or the write failed (the file is
// then as it was); the archive failed where the file would not read without it.
[[nodiscard]] Result<LedgerEntry> addLedger(LedgerEntry e);

// Removes the first entry with exactly that id and rewrites the file: true. False when none has
// it (nothing written). Errors: as addLedger's.
[[nodiscard]] Result<bool> removeLedger(std::string_view id);

struct LedgerTotals {
  double income = 0;  // the amounts of 0 and above
  double costs = 0;   // the absolute values of the negative amounts
};

// The totals over the entries, archived ones too, stamped at or after `since` (Unix seconds).
LedgerTotals ledgerTotals(int64_t since);

// "$12.50"; a negative amount "-$12.50" (two decimals, no thousands separator).
std::string money(double amount);

// The profit report: "💰 The money ledger can't be read: <error>" while the ledger or its
// archive does not read or decode; "💰 No money recorded yet. (Tavrin records real sales and
// costs in its ledger as they happen.)" while both are empty; else "💰 Profit\nToday: %s (in %s, out
// %s)\n7 days: %s\nAll time: %s (revenue %s, costs %s)". Today starts at local midnight; the week
// at the same local clock time seven calendar days back (so across a daylight-saving change it is
// not 168 hours).
std::string ledgerSummary();

// True when the text reports money that moved: an amount, and a verb of the list (matched at the
// start of a word: "soldier" counts), or a noun of the list without a word of planning.
bool ownerSaidMoneyMoved(std::string_view text);

// The gate of record_money: whether the tool call's context may record money, and otherwise the
// refusal text for the model. Refused in background work (missions); allowed outside a turn, or
// when the turn's chat does not load; otherwise allowed only when the chat's last user message
// says money moved.
struct MoneyGate {
  bool allowed = false;
  std::string refusal;  // empty when allowed
};
MoneyGate moneyFromOwner(const Context& ctx);

}  // namespace tavrin
