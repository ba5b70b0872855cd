#include "tools/files/search_files.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "platform/dir_files.h"
#include "tools/files/paths.h"
#include "tools/files/search_files_internal.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxMatches = 120;
constexpr uint64_t kMaxFileSize = 4 << 20;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kSniff = 4096;
constexpr size_t kShownLine = 200;
constexpr unsigned kMaxThreads = 4;
// Fewer files than this are searched on the calling thread.
constexpr size_t kThreadedFrom = 64;

bool skippedDir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__" || name == ".venv" ||
         name == "venv" || name == "dist" || name == "build" || name == ".next";
}

// --- shell patterns ---

size_t runeLen(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size());
}

// Whether the class at the start of `p` (just after "[") is well formed; sets `len` to its length
// up to and including "]".
bool classLen(std::string_view p, size_t& len) {
  size_t i = 0;
  if (i < p.size() && p[i] == '^') ++i;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return false;
    if (p[i] == ']' && !first) {
      len = i + 1;
      return true;
    }
    first = false;
    for (int side = 0; side < 2; ++side) {
      if (i >= p.size() || (side == 0 && (p[i] == '-' || p[i] == ']'))) return false;
      if (p[i] == '\\') ++i;
      if (i >= p.size()) return false;
      i += runeLen(p.substr(i));
      if (side == 1 || i >= p.size() || p[i] != '-') break;
      ++i;  // a range
      if (i >= p.size() || p[i] == ']') return false;
    }
  }
}

bool validGlob(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      size_t len = 0;
      if (!classLen(p.substr(i + 1), len)) return false;
      i += 1 + len;
    } else {
      ++i;
    }
  }
  return true;
}

uint32_t decodeRune(std::string_view s, size_t& len) {
  len = runeLen(s);
  auto c = static_cast<unsigned char>(s[0]);
  if (len == 1) return c;
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool classMatch(std::string_view cls, uint32_t r) {
  bool negate = !cls.empty() && cls[0] == '^';
  size_t i = negate ? 1 : 0;
  bool hit = false;
  while (i < cls.size() && !(cls[i] == ']' && i > (negate ? 1u : 0u))) {
    size_t len;
    if (cls[i] == '\\') ++i;
    uint32_t lo = decodeRune(cls.substr(i), len), hi = lo;
    i += len;
    if (i < cls.size() && cls[i] == '-') {
      ++i;
      if (cls[i] == '\\') ++i;
      hi = decodeRune(cls.substr(i), len);
      i += len;
    }
    if (lo <= r && r <= hi) hit = true;
  }
  return hit != negate;
}

// Whether the pattern element at p[pi] (a rune, "?", a class or an escaped rune) takes the rune
// `r`; sets `plen` to the element's length.
bool elementMatches(std::string_view p, size_t pi, uint32_t r, size_t& plen) {
  if (p[pi] == '?') {
    plen = 1;
    return true;
  }
  if (p[pi] == '[') {
    size_t clen = 0;
    classLen(p.substr(pi + 1), clen);
    plen = 1 + clen;
    return classMatch(p.substr(pi + 1, clen), r);
  }
  size_t at = p[pi] == '\\' ? pi + 1 : pi;
  size_t len;
  uint32_t want = decodeRune(p.substr(at), len);
  plen = at - pi + len;
  return want == r;
}

// Every element but "*" takes exactly one rune, so a star first takes nothing and, on a mismatch,
// the last star takes one more rune and the pattern after it starts again. Going back to an
// earlier star is never needed: whatever a match gives an earlier star beyond its minimum, the
// last star can take instead. So the cost is at most name × pattern, where retrying every split
// for every star costs name to the power of the stars.
bool globFrom(std::string_view p, std::string_view s) {
  if (s.find('/') != std::string_view::npos) return false;
  constexpr size_t kNone = std::string_view::npos;
  size_t pi = 0, si = 0;
  size_t afterStar = kNone, starFrom = 0;  // the last star: the pattern after it, its name start
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      afterStar = pi;
      starFrom = si;
      continue;
    }
    if (pi < p.size()) {
      size_t rlen, plen;
      uint32_t r = decodeRune(s.substr(si), rlen);
      if (elementMatches(p, pi, r, plen)) {
        pi += plen;
        si += rlen;
        continue;
      }
    }
    if (afterStar == kNone) return false;
    starFrom += runeLen(s.substr(starFrom));
    pi = afterStar;
    si = starFrom;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// --- the search ---

struct Target {
  std::string path;
  std::string rel;  // relative to the root, "/" separated; "." for a root that is a file
};

// Collects the files to search in walk order, up to one past the file limit (the count the
// reply reports).
class Walker {
 public:
  Walker(const Context& ctx, std::string_view glob, const SearchLimits& limits)
      : ctx_(ctx), glob_(glob), limits_(limits) {
    globOk_ = glob.empty() || validGlob(glob);
  }

  void walkRoot(const std::string& root, std::vector<Target>& out) {
    std::error_code ec;
    fs::file_status st = fs::status(root, ec);
    if (ec) return;
    if (fs::is_directory(st)) {
      walkDir(root, "", out);
    } else {
      consider(root, ".", fs::path(root).filename().string(), out);
    }
  }

  size_t considered() const { return count_; }

  // The sentence saying the walk ended at a limit before the end of the tree; empty when it did
  // not (a cancelled walk says nothing: nobody reads the reply).
  std::string stoppedEarly() const {
    if (entriesCut_) {
      return fmt::format("The walk stopped early at its limit of {} entries; search a narrower "
                         "folder.",
                         limits_.entries);
    }
    if (count_ > limits_.files) {
      return fmt::format("The walk stopped early at its limit of {} files; search a narrower "
                         "folder.",
                         limits_.files);
    }
    return "";
  }

 private:
  bool full() const { return count_ > limits_.files || entriesCut_ || ctx_.done(); }

  void consider(const std::string& path, std::string rel, const std::string& name,
                std::vector<Target>& out) {
    if (!glob_.empty() && !(globOk_ && globMatch(glob_, name))) return;
    if (++count_ > limits_.files) return;
    out.push_back({path, std::move(rel)});
  }

  void walkDir(const std::string& dir, const std::string& rel, std::vector<Target>& out) {
    struct Entry {
      std::string name;
      bool isDir;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || ctx_.done()) break;
      // Counted as read, before sorting: a folder of millions of entries is not read whole.
      if (++visited_ > limits_.entries) {
        entriesCut_ = true;
        return;
      }
      std::error_code tec;
      bool isDir = it->is_directory(tec) && !it->is_symlink(tec);
      if (tec) continue;
      entries.push_back({it->path().filename().string(), isDir});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
      if (full()) return;
      std::string path = dir + "/" + e.name;
      std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.isDir) {
        if (!skippedDir(e.name)) walkDir(path, r, out);
      } else {
        consider(path, std::move(r), e.name, out);
      }
    }
  }

  const Context& ctx_;
  std::string_view glob_;
  const SearchLimits limits_;
  bool globOk_ = true;
  size_t count_ = 0;
  size_t visited_ = 0;  // folder entries read
  bool entriesCut_ = false;
};

class Searcher {
 public:
  Searcher(const RE2& re, bool wholeText) : re_(re), wholeText_(wholeText) {}

  // The result lines of one file, at most kMaxMatches.
  std::vector<std::string> search(const Target& t) {
    std::vector<std::string> out;
    auto file = FileReader::openNoFollow(t.path);
    if (!file || file->info().size > kMaxFileSize) return out;
    size_t size = file->info().size;
    buf_.resize(size);
    size_t got = 0;
    while (got < size) {
      auto n = file->readAt(got, buf_.data() + got, size - got);
      if (!n || *n == 0) break;
      if (got == 0 && std::memchr(buf_.data(), 0, std::min(*n, kSniff)) != nullptr) return out;
      got += *n;
    }
    std::string_view text(buf_.data(), got);
    text = beforeLongLine(text);
    if (wholeText_) {
      scanWhole(text, t.rel, out);
    } else {
      scanLines(text, t.rel, out);
    }
    return out;
  }

 private:
  // Reading stops at the first line of kMaxLine bytes or more.
  static std::string_view beforeLongLine(std::string_view text) {
    if (text.size() < kMaxLine) return text;
    for (size_t i = 0; i < text.size();) {
      size_t nl = text.find('\n', i);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      if (end - i >= kMaxLine) return text.substr(0, i);
      i = end + 1;
    }
    return text;
  }

  bool addIfMatches(std::string_view line, size_t number, const std::string& rel,
                    std::vector<std::string>& out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re_)) return false;
    out.push_back(fmt::format("{}:{}: {}", rel, number, cutText(trimSpace(line), kShownLine)));
    return true;
  }

  void scanLines(std::string_view text, const std::string& rel, std::vector<std::string>& out) {
    size_t number = 0;
    for (size_t i = 0; i < text.size() && out.size() < kMaxMatches;) {
      size_t nl = text.find('\n', i);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      addIfMatches(text.substr(i, end - i), ++number, rel, out);
      i = end + 1;
    }
  }

  // Finds candidates in the whole text and checks each one's line alone: exact for patterns
  // without line anchors, since a line that matches alone also holds a match of the whole text.
  void scanWhole(std::string_view text, const std::string& rel, std::vector<std::string>& out) {
    re2::StringPiece all(text.data(), text.size());
    size_t pos = 0, counted = 0, number = 1;
    re2::StringPiece m;
    while (pos < text.size() && out.size() < kMaxMatches) {
      if (!re_.Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
      auto at = static_cast<size_t>(m.data() - text.data());
      // `pos` is always a line start, so the line of `at` starts there or after a later '\n'.
      size_t ls = pos;
      if (at > pos) {
        size_t k = text.rfind('\n', at - 1);
        if (k != std::string_view::npos && k >= pos) ls = k + 1;
      }
      number += std::count(text.begin() + counted, text.begin() + ls, '\n');
      counted = ls;
      size_t nl = text.find('\n', std::max(ls, at));
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      addIfMatches(text.substr(ls, end - ls), number, rel, out);
      pos = end + 1;
    }
  }

  const RE2& re_;
  const bool wholeText_;
  std::string buf_;
};

// Whether a pattern can be looked for in a whole text and checked line by line (see scanWhole).
bool wholeTextSafe(std::string_view query, bool regex) {
  if (!regex) return true;
  return query.find_first_of("^$") == std::string_view::npos &&
         query.find("\\A") == std::string_view::npos && query.find("\\z") == std::string_view::npos;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  return validGlob(pattern) && globFrom(pattern, name);
}

ToolOutcome toolSearch(const Context& ctx, const Args& args) {
  return searchWithin(ctx, args, SearchLimits());
}

ToolOutcome searchWithin(const Context& ctx, const Args& args, const SearchLimits& limits) {
  std::string root = resolvePath(args.str("path"));
  std::string query = args.str("query");
  const bool regex = args.boolean("regex");
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  opts.set_literal(!regex);
  RE2 re(query, opts);
  if (!re.ok()) return {"error: bad pattern: " + re.error(), false, std::nullopt};
  std::string glob = args.str("glob");

  std::vector<Target> files;
  Walker walker(ctx, glob, limits);
  walker.walkRoot(root, files);

  // Each file's lines land in its own slot; the answer takes them in walk order. Once the files
  // searched without a gap from the first hold enough matches, later files are left alone.
  std::vector<std::vector<std::string>> found(files.size());
  std::vector<char> finished(files.size(), 0);
  std::mutex mu;
  // Guarded by mu:
  size_t prefix = 0, prefixMatches = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> stopAfter{files.size()};
  const bool whole = wholeTextSafe(query, regex);
  auto work = [&] {
    Searcher s(re, whole);
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size() || i > stopAfter.load() || ctx.done()) return;
      found[i] = s.search(files[i]);
      std::lock_guard lock(mu);
      finished[i] = 1;
      while (prefix < files.size() && finished[prefix]) {
        prefixMatches += found[prefix++].size();
        if (prefixMatches >= kMaxMatches) {
          stopAfter = prefix - 1;
          break;
        }
      }
    }
  };
  unsigned threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (files.size() < kThreadedFrom) threads = 1;
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.push_back(startThread(work));
    } catch (const std::system_error&) {
      break;  // the calling thread still does all the work
    }
  }
  work();
  for (auto& t : pool) t.join();

  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size() && lines.size() < kMaxMatches; ++i) {
    for (auto& l : found[i]) {
      if (lines.size() >= kMaxMatches) break;
      lines.push_back(std::move(l));
    }
  }
  const std::string early = walker.stoppedEarly();
  if (lines.empty()) {
    return {fmt::format("No matches for {} under {} ({} files scanned).{}{}", quoteQ(query), root,
                        walker.considered(), early.empty() ? "" : " ", early),
            true, std::nullopt};
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (!early.empty()) joined += "\n" + early;
  return {fmt::format("{} matches under {}:\n{}", lines.size(), root, joined), true, std::nullopt};
}

}  // namespace tavrin
