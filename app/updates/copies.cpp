/*
 * Finds other copies of the program, judges their age by the version text in their bytes, and
 * swaps older ones for this process's executable. oneTavrin drives it: tavrinCopies gathers
 * candidate paths by name, upgradeCopy reads each one's version through exeTavrinVersion, and
 * replaceExe writes the new bytes beside the target and renames them in. Side files left by those
 * renames are removed in a second pass, after the upgrades. The own executable's path is found on
 * first use and kept for the life of the process.
 */
#include "updates/copies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/context.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/autostart.h"
#include "platform/dir_files.h"
#include "platform/fs.h"
#include "platform/other_process.h"
#include "platform/user_dirs.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The recognition markers. `used` keeps them in the object even where nothing else reads them;
// the search below reads them too, so every build that can upgrade copies carries them.
[[gnu::used]] constexpr char kMarkerA[] =
    "\x7fTAVRIN\x01"
    "CPY";
// The literal is split after the escape because "E" is a hex digit: written in one piece, "\x02E"
// would read on into the name.
[[gnu::used]] constexpr char kMarkerB[] =
    "\x7fTAVRIN\x02"
    "EXE";
// Eleven marker bytes plus the closing NUL; a badly split escape would change the size and stop
// the build.
static_assert(sizeof kMarkerA == 12 && sizeof kMarkerB == 12);
// This build's version as other builds look for it: one literal, kept whole in every build.
[[gnu::used]] constexpr char kVersionText[] = "Tavrin/" TAVRIN_VERSION;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strips non-digits from both ends, then insists that the rest is one whole number: "4-beta" gives
// 4, while "4.1" stops at the dot and gives 0. Empty and overflowing input also give 0, through
// the error from_chars reports.
uint64_t partNumber(std::string_view p) {
  while (!p.empty() && !isDigit(p.front())) p.remove_prefix(1);
  while (!p.empty() && !isDigit(p.back())) p.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// 1 to 3 digits at `i` of `s`; the count read (0 when none).
size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (n < 3 && i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// The version "x.y.z" right after a "Tavrin/" at `i`; empty when the text does not follow.
std::string versionAt(std::string_view s, size_t i) {
  // Each part takes at most three digits and a dot must follow the first two, so "1234.5.6" fails
  // at the "4". Nothing is asked of what follows the third part: "9.0.12345" gives "9.0.123".
  size_t start = i;
  for (int part = 0; part < 3; ++part) {
    size_t n = digitsAt(s, i);
    if (n == 0) return "";
    i += n;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return "";
      ++i;
    }
  }
  return std::string(s.substr(start, i - start));
}

std::string cleanPath(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// Sleeps without any context to cut it short: replaceExe's waits are short and few.
void pause(std::chrono::milliseconds d) { sleepFor(Context::background(), d); }

}  // namespace

VersionParts versionParts(std::string_view text) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    parts[i] = partNumber(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool versionLess(std::string_view a, std::string_view b) {
  VersionParts x = versionParts(a), y = versionParts(b);
  // Compares numbers, not text, so 8.9.9 is older than 8.10.0.
  if (x.major != y.major) return x.major < y.major;
  if (x.minor != y.minor) return x.minor < y.minor;
  return x.patch < y.patch;
}

std::string_view copyMarkerA() { return {kMarkerA, sizeof kMarkerA - 1}; }
std::string_view copyMarkerB() { return {kMarkerB, sizeof kMarkerB - 1}; }

bool isCopyName(std::string_view name) {
  if (name.size() < 6 || lowerASCII(name.substr(0, 6)) != "tavrin") return false;
  if (name.find('/') != std::string_view::npos) return false;
  std::string lower = lowerASCII(name);
  // Leaving out ".new" and ".old" keeps replaceExe's own side files from being taken for copies
  // and upgraded in turn.
  for (std::string_view side : {".old", ".new", ".tmp", ".part", ".port"}) {
    if (std::string_view(lower).ends_with(side)) return false;
  }
  return true;
}

std::optional<std::string> exeTavrinVersion(const std::string& path) {
  auto bytes = readRegularFileSized(path, kCopyMinBytes, kCopyMaxBytes);
  if (!bytes) return std::nullopt;
  std::string_view s = *bytes;
  // A Windows build carries the markers too, but is no program for this system.
  if (!s.starts_with("\x7f"
                     "ELF")) {
    return std::nullopt;
  }
  if (s.find(copyMarkerA()) == std::string_view::npos ||
      s.find(copyMarkerB()) == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kTag = "Tavrin/";
  std::optional<std::string> best;
  // A tag without a full version after it, such as the bare search tag itself, is skipped and the
  // search goes on one byte later.
  for (size_t at = s.find(kTag); at != std::string_view::npos; at = s.find(kTag, at + 1)) {
    std::string v = versionAt(s, at + kTag.size());
    if (v.empty()) continue;
    if (!best || versionLess(*best, v)) best = std::move(v);
  }
  return best;
}

Result<void> replaceExe(const std::string& path, std::string_view bytes, const ReplacePace& pace) {
  std::string fresh = path + ".new", old = path + ".old";
  // The new file lies in the same folder as the target, so the later renames stay within one
  // directory and `path` never holds half-written bytes.
  if (auto w = writeFileAtomic(fresh, bytes, 0755); !w) return fail(w.error());
  for (int i = 0; i < pace.renameTries; ++i) {
    if (renameFile(fresh, path)) return {};
    // No wait follows the last try: the default pace of 24 tries waits at most 23 times 250 ms, or
    // 5.75 s.
    if (i + 1 < pace.renameTries) pause(pace.retryWait);
  }
  // Clears an ".old" left by an earlier run before the name is used again; the result is ignored
  // because there is usually none.
  std::remove(old.c_str());
  if (auto aside = renameFile(path, old); !aside) {
    std::remove(fresh.c_str());
    return fail(aside.error());
  }
  if (auto in = renameFile(fresh, path); !in) {
    // The caller gets the error of the failed move in, even when putting the old file back fails
    // too; that second failure is only logged.
    if (!renameFile(old, path)) {
      logf("[update] couldn't put {} back from {}", path, old);
    }
    std::remove(fresh.c_str());
    return fail(in.error());
  }
  // On this path "<path>.old" stays behind; oneTavrin removes it later.
  return {};
}

const std::string& ownExePath() {
  static const std::string* own = new std::string(ownExecutable());  // never freed
  return *own;
}

bool upgradeCopy(const std::string& path) {
  const std::string& own = ownExePath();
  if (own.empty()) return false;
  // The same file, also through links, or the image this process runs: never replaced.
  if (sameFile(path, own) || isRunningImage(path)) return false;
  auto version = exeTavrinVersion(path);
  // An equal version counts as up to date, so a copy just upgraded is not written again on the
  // next run.
  if (!version || !versionLess(*version, appVersion())) return false;
  auto bytes = readFile(own);
  if (!bytes) return false;
  if (auto r = replaceExe(path, *bytes); !r) {
    logf("[update] couldn't update {} (Tavrin {}): {}", path, *version, r.error().message());
    return false;
  }
  logf("[update] {}: Tavrin {} → {}", path, *version, appVersion());
  return true;
}

std::vector<std::string> userFolders() {
  return {userDir(UserDir::kDesktop), userDir(UserDir::kDownloads), userDir(UserDir::kDocuments)};
}

std::string autostartExe() { return autostartExecutable().value_or(""); }

std::vector<std::string> tavrinCopies() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    std::string c = cleanPath(p);
    // Compares normalised path text without asking the file system: "a/./b" and "a/b" are one
    // entry, but a link and its target remain two. An autostart target that also lies in a user
    // folder keeps its first place.
    if (seen.insert(c).second) out.push_back(c);
  };
  auto addCopiesIn = [&](const std::string& dir) {
    auto files = listRegularFiles(dir);
    if (!files) return;
    std::vector<std::string> names;
    for (const DirFile& f : *files) {
      if (isCopyName(f.name)) names.push_back(f.name);
    }
    // Sorted by byte value, so the order does not hang on the directory listing and "Tavrin-2"
    // comes before "tavrin".
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) add(dir + "/" + n);
  };
  // Added without a name check; upgradeCopy still judges the file by its content.
  if (std::string a = autostartExe(); !a.empty()) add(a);
  for (const std::string& folder : userFolders()) {
    addCopiesIn(folder);
    std::error_code ec;
    std::vector<std::string> subs;
    // The error_code forms don't throw: a folder that is missing or can't be read ends the loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      // Follows links, so a link to a folder is searched too. The separate `dec` lets one bad
      // entry be skipped without ending the loop.
      if (!it->is_directory(dec)) continue;
      std::string name = it->path().filename().string();
      if (lowerASCII(name).find("tavrin") != std::string::npos) subs.push_back(it->path());
    }
    std::sort(subs.begin(), subs.end());
    for (const std::string& s : subs) addCopiesIn(s);
  }
  return out;
}

void oneTavrin() {
  for (const std::string& p : tavrinCopies()) upgradeCopy(p);
  // Cleans beside each candidate, upgraded or not. A stray "tavrin-b.new" with no "tavrin-b" next
  // to it is not touched.
  for (const std::string& p : tavrinCopies()) {
    std::remove((p + ".old").c_str());
    std::remove((p + ".new").c_str());
  }
}

}  // namespace tavrin
