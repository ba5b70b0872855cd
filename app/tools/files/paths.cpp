/*
 * Turns the path text given to a tool into one absolute path and settles where a write to it
 * lands. resolvePath rewrites the text in steps whose order matters, and writeTarget follows the
 * links of its answer. withWriteTarget and decidedWriteTarget share a key, under which a target
 * chosen earlier travels in a Context and replaces a fresh lookup. mkdirFor creates folders and
 * may hand back a different path from the one it was given, so callers must write to the returned
 * one.
 */
#include "tools/files/paths.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "base/unicode_text.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/user_dirs.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// Swaps byte for byte, so the length stays the same; resolvePath relies on this when it uses
// offsets found in the converted text on the original.
std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The fallback is only for an unset variable: one that is set but empty gives "".
std::string getenvOr(const std::string& name, std::string_view fallback = "") {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string(fallback);
}

// $NAME and ${NAME}; an unset variable gives ""; a "$" that starts no name, and a brace that is
// not closed or holds no name, stay as written.
std::string expandShellVars(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      std::string_view name = close == std::string_view::npos ? "" : s.substr(i + 2, close - i - 2);
      bool valid = !name.empty() && isNameStart(name[0]);
      for (char c : name) valid = valid && isNameChar(c);
      if (!valid) {
        out += s[i];
        continue;
      }
      out += getenvOr(std::string(name));
      // Continues after the closing brace, so the inserted value is not scanned again and a "$"
      // inside it stays as it is.
      i = close;
      continue;
    }
    if (!isNameStart(s[i + 1])) {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isNameChar(s[j])) ++j;
    out += getenvOr(std::string(s.substr(i + 1, j - i - 1)));
    i = j - 1;
  }
  return out;
}

// %NAME% with letters and underscores between the signs. The home folder's Windows names stand
// for the home folder when the environment does not set them.
std::string expandPercentVars(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i + 1;
    if (s[i] == '%') {
      while (j < s.size() && isNameStart(s[j])) ++j;
    }
    // Without a closed, non-empty name the sign is copied as plain text: "100%" has nothing after
    // it, and in "%20%" the digit ends the name before it starts.
    if (s[i] != '%' || j == i + 1 || j >= s.size() || s[j] != '%') {
      out += s[i];
      continue;
    }
    std::string name(s.substr(i + 1, j - i - 1));
    bool homeName = name == "USERPROFILE" || name == "HOMEPATH";
    out += getenvOr(name, homeName ? homeDir() : "");
    i = j;
  }
  return out;
}

std::string cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), so it is removed here. The
  // size check leaves the root "/" whole.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The setting's workspace folder name, lower-cased; "" when none is set.
std::string workspaceAlias() {
  std::string ws = getSettings().workspace;
  if (ws.empty()) return "";
  std::string clean = cleanPath(slashes(ws));
  return lowerASCII(fs::path(clean).filename().string());
}

// <home>/Desktop, Documents or Downloads (any case) as the user's own folder of that kind.
std::string userFolder(const std::string& path) {
  std::string home = homeDir();
  // A home of "/" is left out, since adding the separator would give "//", which no cleaned path
  // begins with.
  if (home.empty() || home == "/" || !path.starts_with(home + "/")) return path;
  std::string_view rest = std::string_view(path).substr(home.size() + 1);
  size_t slash = rest.find('/');
  std::string first = lowerASCII(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  UserDir which;
  if (first == "desktop") {
    which = UserDir::kDesktop;
  } else if (first == "documents") {
    which = UserDir::kDocuments;
  } else if (first == "downloads") {
    which = UserDir::kDownloads;
  } else {
    return path;
  }
  return userDir(which) + std::string(tail);
}

// Whether `prefix`, the text before the workspace's name, is an absolute folder of another system
// (the model copying a path it saw elsewhere) rather than a folder here: absolute ("/", "~", a
// %NAME% or a drive letter in front) and no existing folder. In a relative path the name is only an
// ordinary folder ("app/code/main.js" with the workspace "code").
bool namesOtherMachine(std::string prefix) {
  // The prefix arrives with its separator, as in "/mnt/work/". A lone "/" is kept, and as an
  // existing folder it gives false.
  if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  const bool drive = prefix.size() >= 2 && prefix[1] == ':' && isNameStart(prefix[0]);
  if (!drive && !prefix.starts_with('/') && !prefix.starts_with('~') && !prefix.starts_with('%')) {
    return false;
  }
  std::string here = expandPercentVars(prefix);
  if (here.starts_with('~')) here = homeDir() + here.substr(1);
  // What is still not absolute after expansion, such as "C:/dev" or a variable that came out
  // empty, cannot be a folder here.
  if (!here.starts_with('/')) return true;
  std::error_code ec;
  return !fs::is_directory(here, ec);
}

// The parameter is unsigned so that UTF-8 bytes above 0x7F do not turn negative and pass for
// control characters.
bool isWinBad(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
         c == '*';
}

bool isWinReserved(std::string_view piece) {
  // Only the part before the first dot counts, so "lpt1.txt" is reserved just like "lpt1".
  std::string low = lowerASCII(piece.substr(0, piece.find('.')));
  if (low == "con" || low == "prn" || low == "aux" || low == "nul") return true;
  return low.size() == 4 && (low.starts_with("com") || low.starts_with("lpt")) && low[3] >= '1' &&
         low[3] <= '9';
}

std::string cleanPiece(std::string_view piece, PathRules rules) {
  std::string out;
  for (char c : piece) {
    bool bad = rules == PathRules::kWindows ? isWinBad(static_cast<unsigned char>(c)) : c == '\0';
    out += bad ? '-' : c;
  }
  if (rules == PathRules::kLinux) return out;
  // Blanks and dots go before the reserved-name check, so that "con " is first cut to "con" and
  // then becomes "_con".
  out = std::string(trimSpace(out));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "_";
  if (isWinReserved(out)) out = "_" + out;
  return out;
}

bool pathTaken(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link also counts as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string safeRel(std::string_view path, PathRules rules) {
  std::string out;
  size_t i = 0;
  // The bound includes path.size(), where one last empty piece is found and dropped. Empty pieces
  // add nothing, so "/a//b/" gives "a/b" and a leading separator is lost.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty()) {
      if (!out.empty()) out += '/';
      // "." and ".." bypass cleanPiece, which under the Windows rules would strip their dots and
      // turn them into "_".
      out += piece == "." || piece == ".." ? std::string(piece) : cleanPiece(piece, rules);
    }
    i = j + 1;
  }
  return out;
}

std::string resolvePath(std::string_view text) {
  std::string p(trimSpace(text));
  p = std::string(trimSet(p, "\"'`"));
  p = std::string(trimSpace(expandShellVars(p)));

  // The workspace called by name stands for the workspace; the name must be a whole component.
  if (std::string alias = workspaceAlias(); !alias.empty()) {
    // Lower-casing ASCII and swapping slashes keep the length, so `at` and `end` are valid offsets
    // into `p` too. With the workspace "code", "C:/dev/Code/art/a.png" matches at 7 and ends at
    // 11; the drive prefix names another machine, and "art/a.png" remains.
    std::string low = lowerASCII(slashes(p));
    for (const std::string& a :
         {alias, std::string("tavrin workspace"), std::string("tavrinworkspace")}) {
      size_t at = low.find(a);
      if (at == std::string::npos) continue;
      size_t end = at + a.size();
      if ((at != 0 && low[at - 1] != '/') || (end != low.size() && low[end] != '/')) continue;
      if (at != 0 && !namesOtherMachine(slashes(p.substr(0, at)))) continue;
      std::string rest(trimSet(std::string_view(p).substr(end), "/\\ "));
      p = rest.empty() ? "." : rest;
      break;
    }
  }

  // This has to follow the workspace check, which needs to see the "%" in front. With APPDATA
  // unset and the workspace "code", "%APPDATA%/code/a.png" becomes "a.png" above; expanded first,
  // it would be the absolute "/code/a.png".
  p = expandPercentVars(p);

  // Slashes and blanks are trimmed only for the comparison. A bare "/" is therefore empty here and
  // means the workspace, as does "/workspace/".
  std::string probe(trimSet(lowerASCII(slashes(p)), "/ "));
  if (probe.empty() || probe == "." || probe == "workspace" || probe == "~/workspace" ||
      probe == "the workspace" || probe == "tavrin workspace") {
    p = ".";
  }

  // The "./" keeps the right-hand side relative: "~/x" leaves "/x", and joining an absolute path
  // would discard the home folder.
  if (p.starts_with("~")) p = cleanPath(fs::path(homeDir()) / ("./" + slashes(p.substr(1))));
  if (lowerASCII(slashes(p.substr(0, 10))) == "workspace/") p = p.substr(10);

  if (!p.starts_with("/")) {
    return cleanPath(fs::path(workspaceRoot()) / safeRel(p, PathRules::kLinux));
  }
  return userFolder(cleanPath(slashes(p)));
}

std::string writeTarget(std::string_view pathArg) {
  std::string path = resolvePath(pathArg);
  auto followed = followLinks(path);
  return followed ? *followed : path;
}

namespace {

struct DecidedTarget {
  std::string pathArg;
  std::string target;
};

// The address of the static serves as the key, so it is unique in the process and cannot clash
// with another one.
const void* decidedTargetKey() {
  static const char key = 0;
  return &key;
}

}  // namespace

Context withWriteTarget(const Context& parent, std::string pathArg, std::string target) {
  return withValue(parent, decidedTargetKey(),
                   std::make_shared<DecidedTarget>(DecidedTarget{std::move(pathArg),
                                                                 std::move(target)}));
}

std::string decidedWriteTarget(const Context& ctx, std::string_view pathArg) {
  auto decided = ctx.valueAs<DecidedTarget>(decidedTargetKey());
  // The raw argument is compared, not the resolved path, so another spelling of the same file is
  // resolved afresh.
  if (decided && decided->pathArg == pathArg) return decided->target;
  return writeTarget(pathArg);
}

Result<FileTarget> mkdirFor(const std::string& path) {
  fs::path file(path);
  fs::path refused = file.parent_path();
  std::error_code ec;
  fs::create_directories(refused, ec);
  if (!ec) return FileTarget{path, ""};
  Error err = errnoError(ec.value(), "mkdir " + refused.string());
  // With no workspace set there is no folder to fall back to, and the error is returned.
  std::string ws = getSettings().workspace.empty() ? "" : workspaceRoot();
  if (ws.empty() || !inside(ws, refused.string())) return fail(err);

  fs::path w(ws);
  fs::path f = refused;
  // Climbs from the refused folder to the first existing one, stopping at the workspace. If "art"
  // is a file, saving "art/logo/x.png" passes "art" and ends at the workspace, giving "x.png"; if
  // that is taken, "x-logo.png", then "x-logo-2.png".
  while (f != w && f.string().size() > w.string().size()) {
    f = f.parent_path();
    // A separate error code, because `ec` still holds the folder-creation failure that the note
    // quotes below.
    std::error_code dirEc;
    if (fs::is_directory(f, dirEc)) break;
  }
  fs::path candidate = f / file.filename();
  if (candidate != file && pathTaken(candidate)) {
    std::string name = file.filename().string();
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string base = stem + "-" + refused.filename().string();
    candidate = f / (base + ext);
    // Never an existing file: it belongs to something else.
    for (int n = 2; pathTaken(candidate); ++n) candidate = f / fmt::format("{}-{}{}", base, n, ext);
  }
  std::string note = fmt::format(
      "{} wouldn't create the folder {} ({}), so it was saved as {} instead — use that path from "
      "now on.",
      osName(), relToWorkspace(refused.string()), errnoError(ec.value(), "").message(),
      relToWorkspace(candidate.string()));
  return FileTarget{candidate.string(), note};
}

std::string relToWorkspace(const std::string& path) {
  std::string ws = workspaceRoot();
  if (!inside(ws, path)) return path;
  std::error_code ec1, ec2;
  // Both sides are made canonical, so a link in either does not spoil the comparison; the weak
  // form also accepts a path that does not exist yet.
  fs::path rel = fs::weakly_canonical(path, ec1).lexically_relative(fs::weakly_canonical(ws, ec2));
  if (ec1 || ec2 || rel.empty()) return path;
  std::string s = cleanPath(rel);
  return s.empty() ? "." : s;
}

std::string normName(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    c = lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A gap is written only when a kept character follows and something precedes it, so no "-"
      // lands at either end. Non-ASCII bytes are gaps as well: a name without ASCII letters or
      // digits gives "", which findImage treats as having no target.
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace tavrin
