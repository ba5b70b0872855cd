// The record and reply values of FakeHttp: accessors, factories and the JSON reply description.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tests/support/fakehttp.h"

namespace tavrin {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<std::chrono::milliseconds> readMillis(const Json& spec, std::string_view name) {
  const Json* v = member(spec, name);
  if (!v) return std::chrono::milliseconds(0);
  if (!v->is_number() || v->get<double>() < 0) {
    return fail(Error::invalid(fmt::format("{} must be a number of milliseconds", name)));
  }
  return std::chrono::milliseconds(static_cast<long>(v->get<double>()));
}

Result<void> readFlag(const Json& spec, std::string_view name, bool& out) {
  const Json* v = member(spec, name);
  if (v && !v->is_boolean())
    return fail(Error::invalid(fmt::format("{} must be true or false", name)));
  if (v) out = v->get<bool>();
  return {};
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

std::string FakeRequest::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (urlDecode(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : urlDecode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

Json FakeRequest::json() const {
  auto parsed = parseJSON(body);
  return parsed ? *parsed : Json();
}

Json FakeRequest::toJSON() const {
  Json h = Json::object();
  for (const auto& [k, v] : headers) {
    if (h.contains(k)) {
      h[k] = h[k].get<std::string>() + ", " + v;
    } else {
      h[k] = v;
    }
  }
  Json j = {
      {"seq", seq},
      {"time_ms",
       std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count()},
      {"method", method},
      {"path", path},
      {"query", query},
      {"headers", h},
      {"body", body}};
  if (auto parsed = parseJSON(body)) j["json"] = *parsed;
  j["status"] = status;
  j["finished"] = finished;
  j["client_gone"] = clientGone;
  j["failure"] = failure;
  j["note"] = note;
  return j;
}

FakeReply FakeReply::json(int status, const Json& body) {
  FakeReply r;
  r.status = status;
  r.pieces.push_back({.bytes = toJSON(body) + "\n"});
  return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
  FakeReply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.pieces.push_back({.bytes = std::move(body)});
  return r;
}

FakeReply FakeReply::noAnswer() {
  FakeReply r;
  r.delay = std::chrono::hours(24);
  return r;
}

FakeReply FakeReply::stream(std::vector<FakePiece> pieces) {
  FakeReply r;
  r.contentType = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunked = true;
  r.pieces = std::move(pieces);
  return r;
}

std::string FakeReply::body() const {
  std::string out;
  for (const auto& p : pieces) out += p.bytes;
  return out;
}

Result<FakeReply> fakeReplyFromJSON(const Json& spec) {
  if (!spec.is_object()) return fail(Error::invalid("a reply must be a JSON object"));
  FakeReply r;
  if (const Json* s = member(spec, "status")) {
    if (!s->is_number_integer()) return fail(Error::invalid("status must be a whole number"));
    r.status = s->get<int>();
  }
  if (const Json* h = member(spec, "headers")) {
    if (!h->is_object()) return fail(Error::invalid("headers must be an object"));
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return fail(Error::invalid("header values must be text"));
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (const Json* j = member(spec, "json")) {
    r.pieces.push_back({.bytes = toJSON(*j) + "\n"});
  } else if (const Json* t = member(spec, "text")) {
    if (!t->is_string()) return fail(Error::invalid("text must be text"));
    r.contentType = "text/plain";
    r.pieces.push_back({.bytes = t->get<std::string>()});
  } else if (const Json* ps = member(spec, "pieces")) {
    if (!ps->is_array()) return fail(Error::invalid("pieces must be a list"));
    r.contentType = "text/plain";
    for (const Json& p : *ps) {
      if (!p.is_object()) return fail(Error::invalid("each piece must be an object"));
      FakePiece piece;
      readString(p, "text", piece.bytes);
      auto delay = readMillis(p, "delay_ms");
      if (!delay) return fail(delay.error());
      piece.delay = *delay;
      if (auto ok = readFlag(p, "drop", piece.drop); !ok) return fail(ok.error());
      if (auto ok = readFlag(p, "hang", piece.hang); !ok) return fail(ok.error());
      if (auto ok = readFlag(p, "repeat", piece.repeat); !ok) return fail(ok.error());
      r.pieces.push_back(std::move(piece));
    }
  }
  readString(spec, "content_type", r.contentType);
  auto delay = readMillis(spec, "delay_ms");
  if (!delay) return fail(delay.error());
  r.delay = *delay;
  if (const Json* d = member(spec, "drop_after")) {
    if (!d->is_number_integer()) return fail(Error::invalid("drop_after must be a whole number"));
    r.dropAfter = d->get<long>();
  }
  for (auto [name, flag] : {std::pair{"chunked", &r.chunked}, std::pair{"hang", &r.hang},
                            std::pair{"failure", &r.failure}}) {
    if (auto ok = readFlag(spec, name, *flag); !ok) return fail(ok.error());
  }
  readString(spec, "note", r.note);
  return r;
}

}  // namespace tavrin
