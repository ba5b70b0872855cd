// The page check: inline scripts and styles through the JavaScript and CSS scanners, script tags
// never closed, and local links to files that do not exist.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/decoding.h"
#include "base/text.h"
#include "tools/checks/checks_internal.h"
#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using checks_internal::byteOptions;
using checks_internal::forEachMatch;
using checks_internal::LineCursor;

struct PagePatterns {
  RE2 script{"(?is)<script\\b([^>]*)>(.*?)</script>", byteOptions()};
  RE2 style{"(?is)<style\\b[^>]*>(.*?)</style>", byteOptions()};
  RE2 link{"(?i)\\b(?:src|href)\\s*=\\s*[\"']([^\"'#?]+)", byteOptions()};
};

const PagePatterns& patterns() {
  static const PagePatterns p;
  return p;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

size_t countOf(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t i = s.find(part); i != std::string_view::npos; i = s.find(part, i + part.size())) ++n;
  return n;
}

std::string_view trimSpaces(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isRemote(std::string_view target) {
  const std::string low = lowerASCII(target);
  if (contains(low, "://") || contains(low, "${")) return true;
  for (std::string_view p : {"//", "data:", "mailto:", "tel:", "javascript:", "{"}) {
    if (low.starts_with(p)) return true;
  }
  return false;
}

enum class LinkPlace { kFound, kMissing, kOutside };

// Whether `path` lies in `root`, by their text after "." and ".." are resolved.
bool lexicallyInside(const fs::path& root, const fs::path& path) {
  fs::path r = root.lexically_normal();
  fs::path p = path.lexically_normal();
  auto q = p.begin();
  for (auto it = r.begin(); it != r.end(); ++it, ++q) {
    if (it->empty()) continue;  // the trailing separator of "/a/b/"
    if (q == p.end() || *q != *it) return false;
  }
  return true;
}

// What is at the link's place under `folder`. A place outside `root` (when set) is never looked
// up: the answer would tell the model whether a file exists outside. A name with a NUL byte names
// nothing; a path the system cannot look up (too long, a file used as a folder) counts as missing.
LinkPlace linkPlace(const fs::path& folder, const fs::path& root, std::string_view target) {
  std::string rel = percentDecodeLenient(target);
  if (rel.starts_with('/')) rel.erase(0, 1);
  if (contains(rel, std::string_view("\0", 1))) return LinkPlace::kMissing;
  const fs::path place = folder / rel;
  if (!root.empty() && !lexicallyInside(root, place)) return LinkPlace::kOutside;
  std::error_code ec;
  fs::file_status st = fs::status(place, ec);
  return !ec && st.type() != fs::file_type::not_found ? LinkPlace::kFound : LinkPlace::kMissing;
}

// The inline script (script true) or style blocks through their scanner, each at its page line.
void addBlocks(std::string_view page, const RE2& pattern, bool script,
               std::vector<CodeProblem>& out) {
  LineCursor lines(page);
  auto check = [&](std::string_view attrs, std::string_view body) {
    if (script) {
      const std::string low = lowerASCII(attrs);
      for (std::string_view mark : {"src=", "json", "text/template", "text/x-", "babel"}) {
        if (contains(low, mark)) return;
      }
    }
    const int offset = lines.at(static_cast<size_t>(body.data() - page.data())) - 1;
    for (CodeProblem& p : script ? checkJS(body, offset) : checkCSS(body, offset)) {
      out.push_back(std::move(p));
    }
  };
  if (script) {
    forEachMatch<2>(page, pattern, [&](std::string_view* m) {
      check(m[1], m[2]);
      return out.size() < kMaxCodeProblems;
    });
  } else {
    forEachMatch<1>(page, pattern, [&](std::string_view* m) {
      check({}, m[1]);
      return out.size() < kMaxCodeProblems;
    });
  }
}

}  // namespace

std::vector<CodeProblem> checkHTML(std::string_view text, const fs::path& folder,
                                   const fs::path& root) {
  const PagePatterns& p = patterns();
  std::vector<CodeProblem> out;
  addBlocks(text, p.script, true, out);
  if (out.size() < kMaxCodeProblems) addBlocks(text, p.style, false, out);
  if (out.size() >= kMaxCodeProblems) {
    out.resize(kMaxCodeProblems);
    return out;
  }
  const std::string low = lowerASCII(text);
  const size_t opens = countOf(low, "<script");
  if (opens > 0 && opens != countOf(low, "</script>")) {
    out.push_back({0, "a <script> tag is never closed (missing </script>)"});
  }
  if (folder.empty() || out.size() >= kMaxCodeProblems) return out;
  std::unordered_set<std::string_view> checked;
  LineCursor lines(text);
  forEachMatch<1>(text, p.link, [&](std::string_view* m) {
    std::string_view t = trimSpaces(m[1]);
    if (t.empty() || !checked.insert(t).second || isRemote(t)) return true;
    const LinkPlace place = linkPlace(folder, root, t);
    if (place == LinkPlace::kFound) return true;
    out.push_back({lines.at(static_cast<size_t>(m[0].data() - text.data())),
                   "links to " + quoteQ(t) +
                       (place == LinkPlace::kOutside ? ", which is outside the workspace"
                                                     : ", which doesn't exist in the project")});
    return out.size() < kMaxCodeProblems;
  });
  return out;
}

}  // namespace tavrin
