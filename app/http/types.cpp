/*
 * Implements the lookups on a request and its headers, and the request built for tests. Header
 * fields stay in one vector that is scanned on each call, which keeps their order and allows
 * repeated names. Query parameters are decoded from rawQuery on each lookup and nothing is cached,
 * so a change to rawQuery takes effect at once. Body reads go through a BodySource pointer, which
 * forTest points at a string held by the request itself.
 */
#include "http/types.h"

#include <algorithm>

#include "base/decoding.h"
#include "base/text.h"

namespace tavrin {
namespace {

// Hands out a string piece by piece. pos_ never passes the size, so the subtraction in read cannot
// wrap; with 5 bytes held and n = 3 the reads give 3, 2 and then 0 for the end.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

// An absent field and one with an empty value both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const { return count(name) > 0; }

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return equalFoldASCII(f.first, name);
  }));
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

// Names compare exactly here, case included, unlike header names.
std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

namespace {
// Calls fn(key, value) for each readable pair of the query until fn returns true.
template <typename Fn>
void forEachQuery(std::string_view q, Fn fn) {
  // Each turn cuts one pair off the front. "a=1&&b" gives a with "1", skips the empty piece, then
  // gives b with an empty value.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value =
        formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair that cannot be decoded is passed over, so a later pair of the same name can still be
    // found.
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}
}  // namespace

std::string Request::queryValue(std::string_view name) const {
  std::string out;
  forEachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  forEachQuery(rawQuery,
               [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

Result<size_t> Request::readBody(char* buf, size_t n) {
  if (body_ == nullptr) return size_t{0};
  return body_->read(buf, n);
}

Request Request::forTest(std::string method, std::string target, Headers headers,
                         std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Splits at the first "?" only: "/a?b=1?2" gives path "/a" and query "b=1?2".
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  // Has to come before the headers are moved away on the next line.
  r.host = headers.get("Host");
  r.headers = std::move(headers);
  // The body lives on the heap under shared ownership, so body_ stays valid when the Request is
  // moved or copied. Copies share one read position.
  r.ownedBody_ = std::make_shared<StringBody>(std::move(body));
  r.body_ = r.ownedBody_.get();
  return r;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace tavrin
