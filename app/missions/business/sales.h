// Store sales: the store connection (sales.json in the data directory, mode 0600), the poll that
// records each new paid sale in the ledger ("sales"), texts the owner and shows a toast, and the
// connect_sales tool. The key and token are kept sealed for the current user
// (platform/protected_value.h), never logged or shown; a plain value of an older file is read and
// sealed at the next save.
//
// Broken files: a file that exists but cannot be read is never written over (saves fail with
// "sales file is unreadable: ..."); one that does not decode reads as empty and is kept as
// sales.json.broken-<unix time> before the next save. A sealed value that does not open (its key
// file is gone) reads as not connected, logged once.
// Thread-safe: one mutex (salesMu) over the file, held for one read or one read-change-write and
// never while fetching.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"

namespace tavrin {

struct SalesConfig {
  std::string stripe_key;      // the restricted key, in the clear in memory only
  std::string shopify_shop;    // as the owner gave it
  std::string shopify_key;     // the Admin API token, in the clear in memory only
  std::set<std::string> seen;  // ids of the sales recorded that the last window still listed
  int64_t since = 0;           // start of the next poll's window; 0: the last 24 hours
  std::string last_letter;     // ISO week of the last owner's letter ("2026-W50")
  std::string last_error;      // the last poll's errors joined with "; "

  bool connected() const {
    return !stripe_key.empty() || (!shopify_shop.empty() && !shopify_key.empty());
  }
};

// A copy of the stored configuration; empty when the file is missing, unreadable or broken.
SalesConfig loadSales();

// Under salesMu reads the file afresh, applies `change` and writes it (credentials sealed, mode
// 0600). Errors: "sales file is unreadable: ..." (nothing written); a credential that cannot be
// sealed or the write failed (the file is then as it was).
// REQUIRES: `change` only edits the record; it runs under the lock.
[[nodiscard]] Result<void> saveSales(const std::function<void(SalesConfig&)>& change);

// The stored form: members in order, empty ones left out, credentials as given (the caller seals
// them first).
Json salesToJSON(const SalesConfig& c);

struct SalesPoll {
  int recorded = 0;            // new sales recorded in the ledger
  std::optional<Error> error;  // the stores' errors joined with "; "
};

// Polls every connected store once (see the file comment). Nothing connected: nothing fetched or
// saved. A poll in which a store or a ledger write failed keeps the old window start. `seen` keeps,
// of each store that answered, only the recorded ids it listed in this window (the next window
// starts no earlier), so it never outgrows one window; a store that failed keeps all of its ids.
SalesPoll pollSales(const Context& ctx);

// The connect_sales row (risk "memory") with its run function.
ToolDef connectSalesTool();

// Tests: forget that an unopenable credential was logged.
void resetSalesForTest();

}  // namespace tavrin
