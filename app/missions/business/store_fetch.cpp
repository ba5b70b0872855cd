/*
 * Turns the paid charges or orders of a store since a given time into Sale records. Each fetcher
 * sends one request, without following redirects and with a capped body, then walks the JSON and
 * skips with a log line what has no id or no plausible amount. Ids get the store's name as prefix,
 * so those of two stores cannot collide, and ids and notes are bounded in length. Failures come
 * back as errors whose text has the secret replaced where it could appear. The helpers parse
 * times, totals and shop addresses strictly, since all of them come from outside.
 */
#include "missions/business/store_fetch.h"

#include <fmt/format.h>

#include <charconv>

#include "base/base64.h"
#include "base/civil_date.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "missions/books/ledger.h"
#include "net/http_client.h"
#include "net/service_url.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// 0001-01-01T00:00:00Z in Unix seconds, the result for a time that does not parse. It is far below
// any real sale time, so such sales sort first.
constexpr int64_t kYearOne = -62135596800;
constexpr int64_t kBodyCap = 8 << 20;

// "2026-12-13T08:00:00Z" for Unix seconds.
std::string utcText(int64_t t) {
  // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, where plain
  // division would give day 0 and a negative second.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const int64_t secs = t - days * 86400;
  const CivilDate date = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

// Reads `n` digits at `at` into `out`.
bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  // Callers may ask for digits past the end of a short text; this check makes that a plain false.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The decimal number at the start of `text`; 0 when there is none.
double leadingNumber(std::string_view text) {
  double v = 0;
  // The fixed format takes no exponent, and reading stops at the first character that does not
  // fit, so "7.00 USD" gives 7. "nan" and "inf" are parsed as such, so callers must still check
  // the range.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  return r.ec == std::errc() ? v : 0;
}

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// through unharmed.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// `text` cut to `n` characters, the last of them "…" when anything was cut.
std::string cutNote(std::string_view text, size_t n) {
  if (countChars(text) <= n) return std::string(text);
  if (n == 0) return "";
  // prefixBytes turns a count of characters into bytes, so the cut falls between characters; n - 1
  // leaves room for the "…".
  return std::string(text.substr(0, prefixBytes(text, n - 1))) + "…";
}

// Leaves out "/", "?", "#", "@" and blanks, so an accepted shop cannot add a path, query or user
// part to the URL built from it.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

std::string hideSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop would insert "…" without end.
  if (secret.empty()) return text;
  // Goes on 3 bytes later, the length of "…" in UTF-8, so the replacement is not searched again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "…");
  }
  return text;
}

int64_t parseStoreTime(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  // The size check comes before the first direct index: from there on, positions up to 18 exist.
  // The remaining tests rely on this order.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return kYearOne;
  }
  // Second 60 is let through because a leap second is written that way.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return kYearOne;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return kYearOne;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int64_t oh, om;
    // The offset must be written as "+05:30": two digits, a colon, two digits. The length test
    // comes before s[at + 3] is read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return kYearOne;
    }
    // Seconds east of UTC, subtracted at the end: +05:30 is 19800, so 16:00 local becomes 10:30
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return kYearOne;
  }
  // Text left after the zone makes the whole time invalid.
  if (at != s.size()) return kYearOne;
  return daysFromCivil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60 +
         sec - offset;
}

std::optional<std::string> cleanShop(std::string_view shop) {
  std::string_view s = trimSpace(shop);
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t colon = s.find(':');
  // Without a colon this is the whole text, since substr accepts npos as a length.
  std::string_view host = s.substr(0, colon);
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!hostChar(c)) return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(s);
}

Result<std::vector<Sale>> fetchStripe(const Context& ctx, std::string_view key, int64_t since) {
  HttpRequest req{
      .url = serviceBase("STRIPE") + "/v1/charges?limit=50&created[gte]=" + std::to_string(since),
      .headers = {{"Authorization", "Basic " + base64Encode(std::string(key) + ":")}},
      .followRedirects = false,
      .maxBodyBytes = kBodyCap,
  };
  auto resp = httpClient().send(ctx, req);
  // The transport's message is not under this code's control, so the key is taken out before the
  // error is passed on.
  if (!resp) return fail(Error(resp.error().code(), hideSecret(resp.error().message(), key)));
  Json body = parseJSON(resp->body).value_or(Json());
  // Looked at before the status, because the service's own message says more than the number. A
  // body that did not parse is a null value here and falls through to the status.
  if (const Json* err = member(body, "error"); err && err->is_object()) {
    std::string message;
    readString(*err, "message", message);
    return fail(ErrorCode::kPermissionDenied, "Stripe: " + hideSecret(message, key));
  }
  if (resp->status >= 300) {
    return fail(ErrorCode::kUnavailable,
                fmt::format("Stripe: the service answered {}", resp->status));
  }
  std::vector<Sale> sales;
  forEachObject(body, "data", [&](const Json& c) {
    std::string id, currency, status, description;
    int64_t amount = 0, refunded = 0, created = 0;
    bool paid = false;
    readString(c, "id", id);
    readInt(c, "amount", amount);
    readInt(c, "amount_refunded", refunded);
    readString(c, "currency", currency);
    readBool(c, "paid", paid);
    readString(c, "status", status);
    readInt(c, "created", created);
    readString(c, "description", description);
    // In doubles: the service's integers may be anything, and their difference must not overflow.
    const double dollars = (static_cast<double>(amount) - static_cast<double>(refunded)) / 100;
    if (!paid || status != "succeeded" || !(dollars > 0)) return;
    // Sales are told apart by their id: one without would share its key with the next.
    if (trimSpace(id).empty()) {
      logf("[sales] skipped a Stripe charge without an id");
      return;
    }
    if (!isLedgerAmount(dollars)) {
      logf("[sales] skipped Stripe charge {}: {} is not a plausible amount", quoteQ(cutText(id, 80)),
           dollars);
      return;
    }
    // The currency stays readable however long the description is.
    const std::string unit = " (" + upperASCII(cutNote(currency, 8)) + ")";
    const std::string note = trimSpace(description).empty() ? "Stripe payment" : description;
    // The id is cut by characters, not bytes. The note is shortened to leave room for the unit, so
    // both together stay within kSaleNoteChars: " (USD)" takes 6 of them.
    sales.push_back({.id = "stripe:" + id.substr(0, prefixBytes(id, kSaleIdChars)),
                     .amount = dollars,
                     .note = cutNote(note, kSaleNoteChars - countChars(unit)) + unit,
                     .time = created});
  });
  return sales;
}

Result<std::vector<Sale>> fetchShopify(const Context& ctx, std::string_view shop,
                                       std::string_view token, int64_t since) {
  // Checked before the request is built, so the token is not sent to an address that fails.
  auto host = cleanShop(shop);
  if (!host) return fail(ErrorCode::kInvalidArgument, "invalid shop address");
  std::string when = utcText(since);
  std::string escaped;
  for (char c : when) {
    if (c == ':') {
      escaped += "%3A";
    } else {
      escaped += c;
    }
  }
  HttpRequest req{
      .url = serviceBase("SHOPIFY", "https://" + *host) +
             "/admin/api/2024-10/orders.json?status=any&financial_status=paid&limit=50&"
             "created_at_min=" +
             escaped,
      .headers = {{"X-Shopify-Access-Token", std::string(token)}},
      .followRedirects = false,
      .maxBodyBytes = kBodyCap,
  };
  auto resp = httpClient().send(ctx, req);
  if (!resp) return fail(Error(resp.error().code(), hideSecret(resp.error().message(), token)));
  // Comes before parsing, so an error body is not read for orders.
  if (resp->status >= 300) {
    return fail(ErrorCode::kUnavailable,
                fmt::format("Shopify said {} (check the shop address and token)", resp->status));
  }
  Json body = parseJSON(resp->body).value_or(Json());
  std::vector<Sale> sales;
  forEachObject(body, "orders", [&](const Json& o) {
    int64_t id = 0;
    std::string name, total, created;
    readInt(o, "id", id);
    readString(o, "name", name);
    readString(o, "total_price", total);
    readString(o, "created_at", created);
    std::string lines;
    forEachObject(o, "line_items", [&](const Json& li) {
      std::string title;
      int64_t quantity = 0;
      readString(li, "title", title);
      readInt(li, "quantity", quantity);
      if (!lines.empty()) lines += ", ";
      lines += fmt::format("{}× {}", quantity, title);
    });
    // A missing id leaves the 0 set above, so this catches both a missing and a zero id.
    if (id <= 0) {
      logf("[sales] skipped a Shopify order without an id");
      return;
    }
    // Only a positive, finite total is a sale: "-500.00", "nan" or "inf" are none.
    const double amount = leadingNumber(total);
    // Written as !(amount > 0) because every comparison with NaN is false; amount <= 0 would let
    // NaN pass.
    if (!(amount > 0) || !isLedgerAmount(amount)) {
      logf("[sales] skipped Shopify order {}: its total {} is not a positive amount", id,
           quoteQ(cutText(total, 40)));
      return;
    }
    sales.push_back({.id = fmt::format("shopify:{}", id),
                     .amount = amount,
                     .note = cutNote("Order " + name + ": " + lines, kSaleNoteChars),
                     .time = parseStoreTime(created)});
  });
  return sales;
}

}  // namespace tavrin
