#include "http/file_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/text.h"
#include "http/frame.h"
#include "http/wire_internal.h"

namespace tavrin {
namespace {

using namespace std::chrono;
using http_internal::trimOWS;

// The most of a file read into memory at once while answering.
constexpr size_t kReadChunk = size_t{256} << 10;

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits only, no sign, no overflow.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> number(std::string_view s, size_t digits) {
  if (s.size() != digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int> monthIndex(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

// "hh:mm:ss" -> seconds of the day.
std::optional<int> clock(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = number(s.substr(0, 2), 2), m = number(s.substr(3, 2), 2),
       sec = number(s.substr(6, 2), 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

std::optional<int64_t> unixOf(int y, int mon, int d, int secs) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count() * int64_t{86400} + secs;
}

// Splits on single spaces; asctime pads one-digit days with a second space, kept as an empty
// piece so the caller can allow for it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string httpDate(int64_t unix) {
  sys_days days{std::chrono::days(unix >= 0 ? unix / 86400 : (unix - 86399) / 86400)};
  int64_t secs = unix - days.time_since_epoch().count() * int64_t{86400};
  year_month_day ymd(days);
  weekday wd(days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     secs / 3600, secs % 3600 / 60, secs % 60);
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  auto parts = split(text, ' ');
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (parts.size() == 6 && parts[5] == "GMT" && parts[0].size() == 4 && parts[0][3] == ',') {
    auto d = number(parts[1], 2);
    auto m = monthIndex(parts[2]);
    auto y = number(parts[3], 4);
    auto t = clock(parts[4]);
    bool dayOK = false;
    for (auto name : kDays) dayOK = dayOK || parts[0].substr(0, 3) == name;
    if (dayOK && d && m && y && t) return unixOf(*y, *m, *d, *t);
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (parts.size() == 4 && parts[3] == "GMT" && !parts[0].empty() && parts[0].back() == ',') {
    bool dayOK = false;
    for (auto name : kLongDays) dayOK = dayOK || parts[0].substr(0, parts[0].size() - 1) == name;
    auto dmy = split(parts[1], '-');
    if (!dayOK || dmy.size() != 3) return std::nullopt;
    auto d = number(dmy[0], 2);
    auto m = monthIndex(dmy[1]);
    auto yy = number(dmy[2], 2);
    auto t = clock(parts[2]);
    if (!d || !m || !yy || !t) return std::nullopt;
    // Two-digit years: 70-99 are the 1900s, the rest the 2000s.
    return unixOf(*yy >= 70 ? 1900 + *yy : 2000 + *yy, *m, *d, *t);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if ((parts.size() == 5 || (parts.size() == 6 && parts[2].empty())) && parts[0].size() == 3) {
    size_t i = parts.size() == 6 ? 3 : 2;
    bool dayOK = false;
    for (auto name : kDays) dayOK = dayOK || parts[0] == name;
    auto m = monthIndex(parts[1]);
    std::optional<int> d = parts[i].size() == 1 ? number(parts[i], 1) : number(parts[i], 2);
    auto t = clock(parts[i + 1]);
    auto y = number(parts[i + 2], 4);
    if (dayOK && m && d && t && y) return unixOf(*y, *m, *d, *t);
  }
  return std::nullopt;
}

FileAnswer planFileAnswer(uint64_t size, int64_t mtimeUnix, std::string_view method,
                          std::string_view range, std::string_view ifModifiedSince) {
  FileAnswer a;
  a.length = size;
  if (mtimeUnix > 0) a.headers.emplace_back("Last-Modified", httpDate(mtimeUnix));
  a.headers.emplace_back("Accept-Ranges", "bytes");

  bool getOrHead = method == "GET" || method == "HEAD";
  if (getOrHead && mtimeUnix > 0 && !ifModifiedSince.empty()) {
    if (auto since = parseHTTPDate(trimOWS(ifModifiedSince)); since && mtimeUnix <= *since) {
      a.status = 304;
      a.length = 0;
      return a;
    }
  }

  if (method != "GET" || range.empty()) return a;
  range = trimOWS(range);
  size_t eq = range.find('=');
  if (eq == std::string_view::npos || !equalFoldASCII(trimOWS(range.substr(0, eq)), "bytes")) {
    return a;
  }
  std::string_view spec = trimOWS(range.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return a;  // several ranges: send it all
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return a;
  std::string_view first = trimOWS(spec.substr(0, dash));
  std::string_view last = trimOWS(spec.substr(dash + 1));

  auto unsatisfiable = [&] {
    a.status = 416;
    a.offset = 0;
    a.length = 0;
    a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return a;
  };
  uint64_t start, end;  // inclusive
  if (first.empty()) {
    auto n = parseDigits(last);
    if (!n) return a;
    if (*n == 0 || size == 0) return unsatisfiable();
    start = *n >= size ? 0 : size - *n;
    end = size - 1;
  } else {
    auto s = parseDigits(first);
    if (!s) return a;
    std::optional<uint64_t> e;
    if (!last.empty()) {
      e = parseDigits(last);
      if (!e || *e < *s) return a;
    }
    if (*s >= size) return unsatisfiable();
    start = *s;
    end = e && *e < size - 1 ? *e : size - 1;
  }
  a.status = 206;
  a.offset = start;
  a.length = end - start + 1;
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
  return a;
}

std::string_view contentTypeFor(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = fileName.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},  {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},  {"webp", "image/webp"},  {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},  {"ico", "image/x-icon"}, {"avif", "image/avif"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"},
  };
  for (const auto& [e, type] : kTypes) {
    if (equalFoldASCII(ext, e)) return type;
  }
  return "application/octet-stream";
}

std::string attachmentDisposition(std::string_view name) {
  if (name.empty()) name = "download";
  std::string fallback, encoded;
  for (unsigned char c : name) {
    fallback +=
        (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%') ? static_cast<char>(c) : '_';
    // The attribute characters of an extended parameter value; every other byte is escaped.
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    encoded += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::vector<std::pair<std::string, std::string>> downloadHeaders(std::string_view name) {
  return {{"Content-Type", "application/octet-stream"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", "sandbox"},
          {"Content-Disposition", attachmentDisposition(name)}};
}

void answerOpenFile(
    const Request& req, ResponseWriter& w, const FileReader& file,
    std::initializer_list<std::pair<std::string_view, std::string_view>> bodyHeaders) {
  const DirFile& info = file.info();
  // Whole seconds, floored, as HTTP dates carry them.
  int64_t mtimeUnix = info.mtimeNs >= 0 ? info.mtimeNs / 1000000000 : 0;
  FileAnswer plan = planFileAnswer(info.size, mtimeUnix, req.method, req.headers.get("Range"),
                                   req.headers.get("If-Modified-Since"));
  Headers& h = w.header();
  for (const auto& [k, v] : plan.headers) h.set(k, v);
  if (plan.status == 304) {
    w.writeHeader(304);
    return;
  }
  if (plan.status == 416) {
    writeText(w, 416, "requested range not satisfiable");
    return;
  }
  for (const auto& [k, v] : bodyHeaders) {
    if (!v.empty()) h.set(k, v);
  }
  h.set("Content-Length", std::to_string(plan.length));
  w.writeHeader(plan.status);
  if (req.method == "HEAD") return;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(kReadChunk, plan.length)), '\0');
  for (uint64_t at = plan.offset, end = plan.offset + plan.length; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
    auto n = file.readAt(at, buf.data(), want);
    if (!n || *n == 0 || !w.write(std::string_view(buf).substr(0, *n))) return;
    at += *n;
  }
}

}  // namespace tavrin
