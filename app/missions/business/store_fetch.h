// The two store APIs the sales poller reads: the payment service's charges list (Stripe) and the
// shop's orders list (Shopify), first page only, as sales in dollars. Requests carrying the key
// or token follow no redirect; error texts never hold the key or token ("…" in its place).
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// A store's texts are kept short at the fetch, so nothing it sends can swell the ledger, sales.json
// or the owner's texts: a note to kSaleNoteChars characters (its last one "…" when cut), the
// store's id of a sale to kSaleIdChars; both cut between characters, never inside one.
inline constexpr size_t kSaleNoteChars = 200;
inline constexpr size_t kSaleIdChars = 100;

// One fetched sale (in memory only).
struct Sale {
  std::string id;  // "stripe:<charge id>" or "shopify:<order id>"
  double amount = 0;
  std::string note;
  int64_t time = 0;  // Unix seconds of the sale at the store
};

// The paid charges created at or after `since` (Unix seconds): GET
// <STRIPE base>/v1/charges?limit=50&created[gte]=<since> with basic auth (the key, an empty
// password). Taken: paid, "succeeded" and something left after refunds; a charge without an id
// or whose amount isLedgerAmount refuses is skipped with a log line. Errors: the transport's;
// "Stripe: <message>" for the service's error object; "Stripe: the service answered <status>"
// for another status of 300 or above.
[[nodiscard]] Result<std::vector<Sale>> fetchStripe(const Context& ctx, std::string_view key,
                                                    int64_t since);

// The shop address trimmed of blanks, one leading "https://" then one "http://", and every
// trailing "/"; nullopt unless what is left is a host with an optional port (letters, digits,
// "-" and "." then ":" and digits), so the token can go to no other host or path.
std::optional<std::string> cleanShop(std::string_view shop);

// The paid orders created at or after `since`: GET
// <SHOPIFY base, else https://<shop>>/admin/api/2024-10/orders.json?status=any&
// financial_status=paid&limit=50&created_at_min=<RFC 3339 UTC, ":" as %3A> with the token in
// X-Shopify-Access-Token. An order without an id, or whose total is not a positive amount that
// isLedgerAmount takes ("-500.00", "nan", "inf"), is skipped with a log line.
// Errors: "invalid shop address" (nothing sent); the transport's;
// "Shopify said <status> (check the shop address and token)" from 300 on.
[[nodiscard]] Result<std::vector<Sale>> fetchShopify(const Context& ctx, std::string_view shop,
                                                     std::string_view token, int64_t since);

// Unix seconds of an RFC 3339 time ("2026-12-13T10:00:00.5+05:30"); fractions are dropped.
// An unreadable text gives -62135596800 (the first moment of year 1).
int64_t parseStoreTime(std::string_view text);

// `text` with every occurrence of `secret` (when not empty) replaced by "…".
std::string hideSecret(std::string text, std::string_view secret);

}  // namespace tavrin
