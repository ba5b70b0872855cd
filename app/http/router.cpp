#include "http/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/decoding.h"
#include "http/frame.h"

namespace tavrin {

namespace {

enum class Kind { kLiteral, kWild, kMulti };

struct Segment {
  Kind kind = Kind::kLiteral;
  std::string text;  // the decoded literal, or the wildcard's name ("" for a trailing "/")
};

// How two patterns relate, as sets of requests they match.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::kEquivalent:
      return b;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return b == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (b == Rel::kEquivalent) return a;
      if (b == inverse(a)) return Rel::kOverlaps;
      return b;
  }
  return Rel::kDisjoint;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Splits a raw path ("/a/b/") into its segments ("a", "b", ""); "/" gives one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;  // "" for any
  std::vector<Segment> segs;
  Handler handler;

  bool lastIsMulti() const { return !segs.empty() && segs.back().kind == Kind::kMulti; }
};

namespace {

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Kind::kMulti && b.kind == Kind::kMulti) return Rel::kEquivalent;
  if (a.kind == Kind::kMulti) return Rel::kMoreGeneral;
  if (b.kind == Kind::kMulti) return Rel::kMoreSpecific;
  if (a.kind == Kind::kWild && b.kind == Kind::kWild) return Rel::kEquivalent;
  if (a.kind == Kind::kWild) return Rel::kMoreGeneral;
  if (b.kind == Kind::kWild) return Rel::kMoreSpecific;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel comparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  bool aMulti = !a.empty() && a.back().kind == Kind::kMulti;
  bool bMulti = !b.empty() && b.back().kind == Kind::kMulti;
  if (a.size() != b.size() && !aMulti && !bMulti) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // The shorter one can only overlap the longer one through its trailing multi segment, which
  // then also covers the longer one's extra segments.
  if (a.size() < b.size() && aMulti) return combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && bMulti) return combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel compareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Rel::kEquivalent;
  if (a.empty()) return Rel::kMoreGeneral;
  if (b.empty()) return Rel::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Rel::kMoreGeneral;
  if (a == "HEAD" && b == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

bool methodMatches(const std::string& patternMethod, const std::string& method) {
  return patternMethod.empty() || patternMethod == method ||
         (patternMethod == "GET" && method == "HEAD");
}

// A decoded segment that could name another folder when a handler joins it to a path.
bool unsafeSegment(std::string_view seg) {
  return seg == "." || seg == ".." || seg.find('/') != std::string_view::npos;
}

// Matches decoded segments against a route; fills `values` on success.
bool matchPath(const std::vector<Segment>& pat, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>& values) {
  values.clear();
  for (size_t i = 0; i < pat.size(); ++i) {
    const Segment& p = pat[i];
    if (i >= segs.size()) return false;
    switch (p.kind) {
      case Kind::kLiteral:
        if (segs[i] != p.text) return false;
        break;
      case Kind::kWild:
        if (segs[i].empty() || unsafeSegment(segs[i])) return false;
        values.emplace_back(p.text, segs[i]);
        break;
      case Kind::kMulti: {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (!p.text.empty() && unsafeSegment(segs[j])) return false;
          if (j > i) rest.push_back('/');
          rest += segs[j];
        }
        if (!p.text.empty()) values.emplace_back(p.text, std::move(rest));
        return true;
      }
    }
  }
  return segs.size() == pat.size();
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Result<void> Router::tryHandle(std::string_view pattern, Handler handler) {
  auto bad = [&](std::string_view why) {
    return fail(Error::invalid(fmt::format("pattern \"{}\": {}", pattern, why)));
  };
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  std::string_view rest = pattern;
  if (size_t sp = rest.find(' '); sp != std::string_view::npos) {
    route->method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!isIdentifier(route->method)) return bad("bad method");
  }
  if (rest.empty() || rest.front() != '/') return bad("the path must start with \"/\"");
  std::vector<std::string_view> parts = splitPath(rest);
  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    Segment seg;
    if (s.empty()) {
      if (!last) return bad("empty segment");
      seg.kind = Kind::kMulti;  // trailing "/": everything below
    } else if (s.front() == '{') {
      if (s.back() != '}') return bad("a wildcard must be a whole segment");
      std::string_view name = s.substr(1, s.size() - 2);
      seg.kind = Kind::kWild;
      if (name.ends_with("...")) {
        if (!last) return bad("{name...} must be the last segment");
        seg.kind = Kind::kMulti;
        name.remove_suffix(3);
      }
      if (!isIdentifier(name)) return bad("bad wildcard name");
      for (const auto& n : names) {
        if (n == name) return bad("duplicate wildcard name");
      }
      names.emplace_back(name);
      seg.text = std::string(name);
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) return bad("stray brace");
      auto dec = percentDecode(s);
      if (!dec) return bad("bad escape");
      seg.text = std::move(*dec);
    }
    route->segs.push_back(std::move(seg));
  }
  for (const auto& other : routes_) {
    Rel r = combine(compareMethods(route->method, other->method),
                    comparePaths(route->segs, other->segs));
    if (r == Rel::kEquivalent || r == Rel::kOverlaps) {
      return fail(Error(ErrorCode::kConflict, fmt::format("pattern \"{}\" conflicts with \"{}\"",
                                                          pattern, other->pattern)));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

void Router::handle(std::string_view pattern, Handler handler) {
  if (auto r = tryHandle(pattern, std::move(handler)); !r) {
    std::fprintf(stderr, "route table: %s\n", r.error().message().c_str());
    std::abort();
  }
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

void Router::serve(Request& req, ResponseWriter& w) const {
  if (req.path.empty() || req.path.front() != '/') {
    writeText(w, 400, "400 Bad Request");
    return;
  }
  std::string clean = cleanPath(req.path);
  if (clean != req.path && req.method != "CONNECT") {
    std::string loc = clean;
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    writeRedirect(w, 301, loc);
    return;
  }
  std::vector<std::string> segs;
  for (std::string_view raw : splitPath(req.path)) {
    auto dec = percentDecode(raw);
    if (!dec) {
      writeText(w, 400, "400 Bad Request");
      return;
    }
    segs.push_back(std::move(*dec));
  }
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, bestValues;
  for (const auto& r : routes_) {
    if (!methodMatches(r->method, req.method)) continue;
    if (!matchPath(r->segs, segs, values)) continue;
    // Registered patterns never conflict, so any two that match are ordered by specificity.
    if (best == nullptr || combine(compareMethods(r->method, best->method),
                                   comparePaths(r->segs, best->segs)) == Rel::kMoreSpecific) {
      best = r.get();
      bestValues = values;
    }
  }
  if (best == nullptr) {
    writeNotFound(w);
    return;
  }
  req.pathValues = std::move(bestValues);
  best->handler(req, w);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  for (auto s : out) {
    r.push_back('/');
    r.append(s);
  }
  if (r.empty()) return "/";
  if (trailing) r.push_back('/');
  return r;
}

}  // namespace tavrin
