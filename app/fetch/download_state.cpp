#include <algorithm>
#include <charconv>

#include "fetch/download_internal.h"

namespace tavrin::download_internal {

namespace {

constexpr size_t kMaxSegments = 64;

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

bool readExactInt(const Json& o, std::string_view name, int64_t& out) {
  const Json* v = member(o, name);
  if (!v || !v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

}  // namespace

std::vector<SegState> splitRanges(int64_t total, bool rangesOk) {
  int n = rangesOk && total > kSplitAbove ? kRanges : 1;
  int64_t len = total / n;
  std::vector<SegState> segs;
  for (int k = 0; k < n; ++k) {
    SegState s;
    s.start = k * len;
    s.end = k == n - 1 ? total - 1 : (k + 1) * len - 1;
    segs.push_back(s);
  }
  return segs;
}

std::vector<Piece> splitPieces(const std::vector<SegState>& segs, int64_t pieceBytes) {
  std::vector<Piece> pieces;
  for (size_t k = 0; k < segs.size(); ++k) {
    const SegState& s = segs[k];
    for (int64_t at = s.start + s.done; at <= s.end;) {
      int64_t last = pieceBytes > 0 ? std::min(s.end, at + pieceBytes - 1) : s.end;
      pieces.push_back({k, at, last, 0});
      at = last + 1;
    }
  }
  return pieces;
}

int64_t completePrefix(const std::vector<SegState>& segs) {
  for (const SegState& s : segs) {
    if (!s.complete()) return s.start + s.done;
  }
  return segs.empty() ? 0 : segs.back().end + 1;
}

Json stateToJSON(const DlState& s) {
  Json segs = Json::array();
  for (const auto& g : s.segments) {
    Json o = Json::object();
    o["start"] = g.start;
    o["end"] = g.end;
    o["done"] = g.done;
    segs.push_back(std::move(o));
  }
  Json o = Json::object();
  o["url"] = s.url;
  o["size"] = s.size;
  o["sha256"] = s.sha256;
  o["segments"] = std::move(segs);
  o["etag"] = s.etag;
  o["last_modified"] = s.last_modified;
  return o;
}

std::optional<DlState> parseState(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  DlState s;
  const Json* url = member(*j, "url");
  const Json* sha = member(*j, "sha256");
  const Json* segs = member(*j, "segments");
  if (!url || !url->is_string() || !readExactInt(*j, "size", s.size) || s.size < 1) {
    return std::nullopt;
  }
  s.url = url->get<std::string>();
  if (sha) {
    if (!sha->is_string()) return std::nullopt;
    s.sha256 = sha->get<std::string>();
    if (!s.sha256.empty() && !isSha256Hex(s.sha256)) return std::nullopt;
  }
  // Validators are optional (states written before they were kept have none).
  for (auto [name, out] :
       {std::pair{"etag", &s.etag}, std::pair{"last_modified", &s.last_modified}}) {
    const Json* v = member(*j, name);
    if (v && !v->is_string()) return std::nullopt;
    if (v) *out = v->get<std::string>();
  }
  if (!segs || !segs->is_array() || segs->empty() || segs->size() > kMaxSegments) {
    return std::nullopt;
  }
  int64_t next = 0;
  for (const Json& g : *segs) {
    SegState seg;
    if (!g.is_object() || !readExactInt(g, "start", seg.start) ||
        !readExactInt(g, "end", seg.end) || !readExactInt(g, "done", seg.done)) {
      return std::nullopt;
    }
    // Ranges must tile the file in order; a done beyond its range would skip bytes.
    if (seg.start != next || seg.end < seg.start || seg.end >= s.size || seg.done < 0 ||
        seg.done > seg.end - seg.start + 1) {
      return std::nullopt;
    }
    next = seg.end + 1;
    s.segments.push_back(seg);
  }
  if (next != s.size) return std::nullopt;
  return s;
}

std::string ifRangeOf(const DlState& s) {
  if (!s.etag.empty() && !s.etag.starts_with("W/")) return s.etag;
  return s.last_modified;
}

bool sameVersion(const DlState& s, std::string_view etag, std::string_view lastModified) {
  if (!s.etag.empty() && !s.etag.starts_with("W/")) return etag == s.etag;
  return !s.last_modified.empty() && lastModified == s.last_modified;
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<ContentRange> parseContentRange(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = parseInt(v.substr(0, dash));
  auto last = parseInt(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, -1};
  std::string_view len = v.substr(slash + 1);
  if (len != "*") {
    auto n = parseInt(len);
    if (!n || *n <= *last) return std::nullopt;
    cr.length = *n;
  }
  return cr;
}

}  // namespace tavrin::download_internal
