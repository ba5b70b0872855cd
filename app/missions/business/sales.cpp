/*
 * Connects the owner's store, polls it for new sales and keeps the state of both in sales.json.
 * Reads and writes of that file go through readLocked and writeLocked under one mutex, with
 * credentials open in memory and sealed on disk. runConnect tries a key against the store before
 * saving it. pollSales works on a snapshot, fetches without holding the lock and enters each new
 * sale in the ledger before telling the owner; its closing saveSales reads the file again, so a
 * change made during the fetch is kept. The file also carries the letter's week marker.
 */
#include "missions/business/sales.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/request/owner_text.h"
#include "agent/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "chat/secret_mask.h"
#include "http/event_hub.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/business/store_fetch.h"
#include "platform/fs.h"
#include "platform/protected_value.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Allocated once and not destroyed, so a thread still running while the program exits does not
// find a dead mutex. It is not recursive: code that holds it must not call loadSales or saveSales.
std::mutex& salesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string salesPath() { return pathIn({"sales.json"}); }

// Guarded by salesMu(): what was logged already (once until the next save).
bool brokenLogged = false;
bool sealedLogged = false;

struct Stored {
  SalesConfig config;
  bool broken = false;  // read but did not decode: kept as a copy before the next write
};

// A credential as stored: sealed, or plain from an older file. One that does not open reads as
// empty (not connected).
std::string openCredentialLocked(const Json& j, std::string_view name) {
  std::string stored;
  if (!readString(j, name, stored) || stored.empty()) return "";
  auto plain = unprotectValue(stored);
  if (plain) return std::move(*plain);
  if (!sealedLogged) {
    sealedLogged = true;
    logf(
        "[sales] a stored store credential does not open ({}); that store reads as not "
        "connected",
        plain.error().message());
  }
  return "";
}

// Only a missing file reads as empty; a file that cannot be read is an error.
Result<Stored> readLocked() {
  Stored stored;
  auto text = readStoredFile(salesPath());
  if (!text) {
    // The normal state before a store was connected or a letter sent.
    if (text.error().is(ErrorCode::kNotFound)) return stored;
    // An error here makes saveSales stop before it writes, so a file that is only unreadable for
    // the moment is not replaced by an empty one.
    return fail(text.error().wrap("sales file is unreadable"));
  }
  auto json = parseJSON(*text);
  if (!json || !json->is_object()) {
    stored.broken = true;
    // The poll reads the file every few minutes, so without the flag the same line would fill the
    // log.
    if (!brokenLogged) {
      brokenLogged = true;
      logf("[sales] {} does not decode ({}); reading it as empty", salesPath(),
           json ? "not an object" : json.error().message());
    }
    return stored;
  }
  SalesConfig& c = stored.config;
  c.stripe_key = openCredentialLocked(*json, "stripe_key");
  readString(*json, "shopify_shop", c.shopify_shop);
  c.shopify_key = openCredentialLocked(*json, "shopify_key");
  // An older or hand-edited file may hold the ids as a list: read either form.
  if (const Json* seen = member(*json, "seen")) {
    if (seen->is_object()) {
      for (const auto& [id, v] : seen->items()) {
        // In the object form only `true` counts: {"a": true, "b": false} reads as the single id a.
        if (v.is_boolean() && v.get<bool>()) c.seen.insert(id);
      }
    } else if (seen->is_array()) {
      for (const Json& id : *seen) {
        if (id.is_string()) c.seen.insert(id.get<std::string>());
      }
    }
  }
  readInt(*json, "since", c.since);
  readString(*json, "last_letter", c.last_letter);
  readString(*json, "last_error", c.last_error);
  return stored;
}

// Takes the config by value because it seals the credentials in place. Sealing comes first, so if
// it fails the function returns with the file on disk untouched.
Result<void> writeLocked(SalesConfig c, bool keepOld) {
  for (std::string* secret : {&c.stripe_key, &c.shopify_key}) {
    if (secret->empty()) continue;
    auto sealed = protectValue(*secret);
    if (!sealed) return fail(sealed.error().wrap("protecting the store credential"));
    *secret = std::move(*sealed);
  }
  if (keepOld) {
    auto kept = keepBrokenCopy(salesPath());
    // The copy has to exist before the file is replaced, so a failed copy stops the save. A file
    // that has vanished since it was read leaves nothing to keep and is no error.
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      return fail(kept.error().wrap("saving the sales file"));
    }
    if (kept) logf("[sales] kept the file that did not decode as {}", *kept);
  }
  // Readable and writable by the file's owner only, as it holds the credentials.
  auto written = writeJSON(salesPath(), salesToJSON(c), 0600);
  if (!written) return fail(written.error().wrap("saving the sales file"));
  // The file is good again, so a later breakage is news and gets logged once more.
  brokenLogged = false;
  sealedLogged = false;
  return {};
}

// {"a", "b"} with "; " gives "a; b", and an empty list gives "". No separator is added while the
// result is still empty, so empty parts at the front leave no trace.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

ToolOutcome answer(std::string text, bool ok) { return {.text = std::move(text), .ok = ok}; }

// The key is sealed in sales.json now: the chat it was typed into (the owner's message, the
// model's call) keeps only its mask.
void maskTypedKey(const Context& ctx, const std::string& key) {
  // Without a turn there is no current chat, and an empty chat id is passed on.
  const std::shared_ptr<Turn> turn = turnOf(ctx);
  auto masked = maskSecretInChats(turn ? turn->chatID : "", key, secretMask(key));
  // Runs after the connection was saved, so a failure is only logged and does not undo it.
  if (!masked) logf("[sales] masking the key in the chat: {}", masked.error().message());
}

// Each store branch checks its arguments, tries the key with a real request and only then sets
// `change`; the shared end of the function saves it, masks the key and writes the history. A key
// that fails the try thus leaves sales.json as it was. Failure texts go back to the model, so the
// key is hidden in them first.
ToolOutcome runConnect(const Context& ctx, const Args& args) {
  const std::string key(trimSpace(args.str("key")));
  const std::string provider = args.str("provider");
  // One hour is enough to prove that the key can read orders. The sales found are thrown away
  // here; recording them is left to the poll.
  const int64_t hourAgo = missionNow() - 3600;
  std::function<void(SalesConfig&)> change;
  if (provider == "stripe") {
    // Checked before any request, so a full-access key is not even tried.
    if (key.starts_with("sk_live")) {
      return answer(
          "That's a secret key (sk_live_…) — it can do anything on the account, so I won't use "
          "it. Please create a RESTRICTED key instead (it starts with rk_live_) with read-only "
          "access to Charges: Stripe → Developers → API keys → Create restricted key.",
          false);
    }
    if (key.empty()) {
      return answer(
          "Need a Stripe restricted key (Stripe → Developers → API keys → Create restricted key "
          "→ Charges: Read).",
          false);
    }
    WithCancel test = withTimeout(ctx, 60s);
    auto sales = fetchStripe(test.ctx, key, hourAgo);
    if (!sales) {
      return answer("That key didn't work: " + hideSecret(sales.error().message(), key), false);
    }
    change = [key](SalesConfig& c) { c.stripe_key = key; };
  } else if (provider == "shopify") {
    const std::string shop = args.str("shop");
    if (key.empty() || trimSpace(shop).empty()) {
      return answer(
          "Need the shop address (yourshop.myshopify.com) and an Admin API access token with "
          "read_orders. Make one in Shopify admin → Settings → Apps → Develop apps (create an "
          "app, give it read_orders, install it and copy the Admin API access token).",
          false);
    }
    WithCancel test = withTimeout(ctx, 60s);
    auto sales = fetchShopify(test.ctx, shop, key, hourAgo);
    if (!sales) {
      return answer("Couldn't connect: " + hideSecret(sales.error().message(), key), false);
    }
    // `change` runs after this block has ended, so `shop` must be captured by copy.
    change = [shop, key](SalesConfig& c) {
      c.shopify_shop = shop;
      c.shopify_key = key;
    };
  } else if (provider == "disconnect") {
    // Clears the credentials and the shop but leaves `seen` and `since`. A store connected again
    // later therefore resumes from the old window, and sales recorded before are still recognised.
    auto saved = saveSales([](SalesConfig& c) {
      c.stripe_key.clear();
      c.shopify_shop.clear();
      c.shopify_key.clear();
    });
    if (!saved)
      return answer("Couldn't remove the store connections: " + saved.error().message(), false);
    return answer("Store connections removed.", true);
  } else {
    return answer(
        fmt::format("Unknown provider {} — use stripe, shopify or disconnect.", quoteQ(provider)),
        false);
  }
  auto saved = saveSales(change);
  if (!saved) {
    return answer("Couldn't save the store connection: " + hideSecret(saved.error().message(), key),
                  false);
  }
  maskTypedKey(ctx, key);
  appendHistory("Store connected (" + provider + ") — sales now tracked automatically.");
  return answer(
      "Connected ✅ — every paid order now lands in the profit ledger and texts the owner "
      "'💰 Sale'. Checked every 5 minutes.",
      true);
}

}  // namespace

// Writes credentials exactly as they stand in `c`, so writeLocked seals them before calling this.
// Empty or zero fields are left out, and the ids become an object such as {"stripe:ch_1": true}.
Json salesToJSON(const SalesConfig& c) {
  Json j = Json::object();
  if (!c.stripe_key.empty()) j["stripe_key"] = c.stripe_key;
  if (!c.shopify_shop.empty()) j["shopify_shop"] = c.shopify_shop;
  if (!c.shopify_key.empty()) j["shopify_key"] = c.shopify_key;
  if (!c.seen.empty()) {
    Json seen = Json::object();
    for (const std::string& id : c.seen) seen[id] = true;
    j["seen"] = std::move(seen);
  }
  if (c.since != 0) j["since"] = c.since;
  if (!c.last_letter.empty()) j["last_letter"] = c.last_letter;
  if (!c.last_error.empty()) j["last_error"] = c.last_error;
  return j;
}

// The returned credentials are open. An unreadable file gives the same empty config as a missing
// one, so a caller cannot tell the two apart.
SalesConfig loadSales() {
  std::lock_guard lock(salesMu());
  auto stored = readLocked();
  if (!stored) return {};
  return std::move(stored->config);
}

// Reads, changes and writes under one lock, so two savers cannot lose each other's fields.
// `change` gets the file's current state and must not call loadSales or saveSales, which would
// lock the same mutex again and hang.
Result<void> saveSales(const std::function<void(SalesConfig&)>& change) {
  std::lock_guard lock(salesMu());
  auto stored = readLocked();
  if (!stored) return fail(stored.error());
  change(stored->config);
  return writeLocked(std::move(stored->config), stored->broken);
}

SalesPoll pollSales(const Context& ctx) {
  const SalesConfig c = loadSales();
  // Returns before the save, so without a connected store a poll does not create sales.json.
  if (!c.connected()) return {};
  // Taken once, before the requests, so a sale made while they run still falls inside the next
  // window.
  const int64_t now = missionNow();
  const int64_t start = c.since != 0 ? c.since : now - 24 * 3600;

  std::vector<Sale> sales;
  std::vector<std::string> errors;
  // The stores that answered, by the prefix of their ids, and every id they listed: the window
  // never starts earlier than this one, so an id of theirs that is not listed now never comes
  // back and `seen` need not keep it.
  std::vector<std::string_view> answered;
  std::set<std::string> listed;
  // An error from one store is only noted, so the other is still asked and its sales are recorded.
  // The prefix must be the one its fetch function puts on the ids, since the clean-up of `seen`
  // below relies on it.
  auto take = [&](std::string_view prefix, Result<std::vector<Sale>> got) {
    if (!got) {
      errors.push_back(got.error().message());
      return;
    }
    answered.push_back(prefix);
    for (const Sale& s : *got) listed.insert(s.id);
    sales.insert(sales.end(), got->begin(), got->end());
  };
  if (!c.stripe_key.empty()) take("stripe:", fetchStripe(ctx, c.stripe_key, start));
  if (!c.shopify_shop.empty() && !c.shopify_key.empty()) {
    take("shopify:", fetchShopify(ctx, c.shopify_shop, c.shopify_key, start));
  }
  // Oldest first, so the ledger entries and the owner's texts follow the order of the sales. Sales
  // with equal times keep the order in which they were fetched, Stripe before Shopify.
  std::stable_sort(sales.begin(), sales.end(),
                   [](const Sale& a, const Sale& b) { return a.time < b.time; });

  // A sale whose ledger entry was not written stays out of `seen`: the next poll tries again.
  std::set<std::string> seen;
  std::string ledgerError;
  int recorded = 0;
  for (const Sale& s : sales) {
    // The first check skips sales of earlier polls, the second an id listed twice in this one.
    if (c.seen.contains(s.id) || seen.contains(s.id)) continue;
    auto entry = addLedger({.amount = s.amount, .category = "sales", .note = s.note});
    if (!entry) {
      // Only the first ledger error is reported, as a ledger that cannot be written would repeat
      // it for each sale.
      if (ledgerError.empty()) ledgerError = entry.error().message();
      continue;
    }
    seen.insert(s.id);
    // Read again after each entry, so the figures grow from text to text: with an otherwise empty
    // ledger, sales of $15 and $10 report $15.00 and then $25.00. They cover the 24 hours before
    // `now`.
    const LedgerTotals day = ledgerTotals(now - 24 * 3600);
    textOwner(fmt::format("💰 Sale! ${:.2f} — {}\nToday: ${:.2f} in · profit ${:.2f}", s.amount,
                          s.note, day.income, day.income - day.costs));
    broadcast("toast", Json{{"text", fmt::format("💰 New sale: ${:.2f}", s.amount)}});
    ++recorded;
  }
  if (!ledgerError.empty()) errors.push_back(ledgerError);

  std::string joined = join(errors, "; ");
  // Hidden before the text goes into last_error and back to the caller, who logs it.
  joined = hideSecret(hideSecret(std::move(joined), c.stripe_key), c.shopify_key);
  // A failed store keeps the window where it was: its sales of the outage are still fetched.
  const bool failed = !errors.empty();
  auto saved = saveSales([&](SalesConfig& f) {
    // A store that failed or is not connected keeps its ids until it answers again.
    std::erase_if(f.seen, [&](const std::string& id) {
      return !listed.contains(id) &&
             std::any_of(answered.begin(), answered.end(),
                         [&](std::string_view p) { return id.starts_with(p); });
    });
    f.seen.insert(seen.begin(), seen.end());
    // Windows overlap by two hours, so an order that shows up late is still found: a clean poll at
    // 12:00 makes the next one ask from 10:00, and `seen` filters out what was recorded already. A
    // ledger error counts as a failure too, which keeps the unrecorded sale inside the window.
    if (!failed) f.since = now - 2 * 3600;
    f.last_error = joined;
  });
  if (!saved) {
    if (!joined.empty()) joined += "; ";
    joined += saved.error().message();
  }
  // A count and an error can come together, for instance when one store answered and the other
  // failed.
  SalesPoll out{.recorded = recorded};
  if (!joined.empty()) out.error = Error(ErrorCode::kUnavailable, joined);
  return out;
}

ToolDef connectSalesTool() {
  Json provider = prop("string", "stripe, shopify or disconnect");
  // The same three words are the branches of runConnect, so a new provider has to be added in both
  // places. Only `provider` is required below, since disconnect needs no key; runConnect itself
  // asks for a missing key or shop.
  provider["enum"] = Json::array({"stripe", "shopify", "disconnect"});
  return {
      .name = tool_name::kConnectSales,
      .desc =
          "Connect the user's store so real sales flow in automatically (profit ledger and "
          "'💰 Sale' texts). Stripe needs a RESTRICTED key (starts with rk_live_) with read "
          "access to Charges. Shopify needs the shop address (yourshop.myshopify.com) and an "
          "Admin API access token with read_orders. Explain how to get these if the user "
          "doesn't have them.",
      .params =
          obj(Json{{"provider", provider},
                   {"key", prop("string", "Stripe restricted key or Shopify Admin API token")},
                   {"shop", prop("string", "Shopify shop address")}},
              {"provider"}),
      .risk = "memory",
      .run = runConnect,
  };
}

// Clears only the log-once flags; sales.json stays as it is.
void resetSalesForTest() {
  std::lock_guard lock(salesMu());
  brokenLogged = false;
  sealedLogged = false;
}

}  // namespace tavrin
