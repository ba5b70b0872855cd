/*
 * Rewrites Unix shell and cmd.exe habits such as mkdir -p, rm -rf, dir /s, export and && into
 * PowerShell commands. psCompat is the entry: it splits the command at && and ||, passes each part
 * through psRewrite, which handles its statements one by one, and joins the results with tests of
 * $?. Each statement goes to the first matching pattern of a fixed list, and one that matches none
 * is kept as it is. The patterns are the only shared state, built once and then only read.
 */
#include "tools/command/ps_compat.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// The values index the array in rules(), so both lists must keep the same order and length.
enum Rule {
  kMkdir,
  kDirRecurse,
  kDirBare,
  kLsFlags,
  kRmRecurse,
  kTouch,
  kCpRecurse,
  kWhich,
  kExport
};

// In the order they are tried.
const std::array<RE2*, 9>& rules() {
  // Built on first use and never freed, so the patterns stay valid even while the program shuts
  // down.
  static const auto* r = [] {
    auto* a = new std::array<RE2*, 9>{
        new RE2(R"((?i)^(?:mkdir|md)(?:\s+-p)?\s+(.+)$)"),
        new RE2(R"((?i)^dir\s+(.*?)\s*/s\b\s*(.*)$)"),
        new RE2(R"((?i)^dir\s+(.*?)\s*/b\b\s*(.*)$)"),
        new RE2(R"((?i)^(?:ls|dir)((?:\s+-[a-zA-Z]+)+)\s*(.*)$)"),
        new RE2(R"((?i)^rm\s+-(?:rf|fr|r|f|Rf|rF)\s+(.+)$)"),
        new RE2(R"((?i)^touch\s+(.+)$)"),
        new RE2(R"((?i)^cp\s+-[rR]\s+(.+)$)"),
        new RE2(R"((?i)^which\s+(\S+)$)"),
        new RE2(R"(^export\s+([A-Za-z_][A-Za-z0-9_]*)=(.*)$)"),
    };
    return a;
  }();
  return *r;
}

// PowerShell expands nothing inside single quotes, and a quote within them is written twice: it's
// becomes 'it''s'.
std::string singleQuote(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The pieces between ";" and line feeds, empty pieces dropped.
std::vector<std::string_view> statements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of(";\n", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Expects one trimmed statement, as the patterns are anchored at its start. "dir src /s" gives g1
// "src" and an empty g2, hence "Get-ChildItem src -Recurse" once the trailing space is trimmed.
std::string rewriteOne(std::string_view cmd) {
  const auto& r = rules();
  std::string g1, g2;
  re2::StringPiece in(cmd.data(), cmd.size());
  if (RE2::PartialMatch(in, *r[kMkdir], &g1)) {
    return "New-Item -ItemType Directory -Force -Path " + psList(g1) + " | Out-Null";
  }
  if (RE2::PartialMatch(in, *r[kDirRecurse], &g1, &g2)) {
    return std::string(trimSpace("Get-ChildItem " + g1 + " -Recurse " + g2));
  }
  if (RE2::PartialMatch(in, *r[kDirBare], &g1, &g2)) {
    return std::string(trimSpace("Get-ChildItem " + g1 + " -Name " + g2));
  }
  if (RE2::PartialMatch(in, *r[kLsFlags], &g1, &g2)) {
    std::string out = "Get-ChildItem -Force";
    // Just the capital R means recursion for ls; a lowercase r there reverses the sort order.
    if (g1.find('R') != std::string::npos) out += " -Recurse";
    return std::string(trimSpace(out + " " + g2));
  }
  if (RE2::PartialMatch(in, *r[kRmRecurse], &g1)) {
    // A bare "." from psList means that no path was left after the options, as in "rm -rf -v". The
    // command is then kept, because the rewrite would delete the current directory.
    if (psList(g1) == ".") return std::string(cmd);
    return "Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -Path " + psList(g1);
  }
  if (RE2::PartialMatch(in, *r[kTouch], &g1)) {
    std::string out;
    for (const std::string& w : shellWords(g1)) {
      if (!out.empty()) out += "; ";
      std::string q = singleQuote(w);
      // Test-Path keeps an existing file untouched. The doubled braces are fmt's way to write
      // single ones.
      out += fmt::format(
          "if (-not (Test-Path {})) {{ New-Item -ItemType File -Path {} | Out-Null }}", q, q);
    }
    return out;
  }
  if (RE2::PartialMatch(in, *r[kCpRecurse], &g1)) {
    std::vector<std::string> words = shellWords(g1);
    if (words.size() < 2) return std::string(cmd);
    std::string sources;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (i) sources += ' ';
      // psList splits its input again, so each source is put back in quotes to keep a name with
      // spaces as one word.
      sources += "\"" + words[i] + "\"";
    }
    return fmt::format("Copy-Item -Recurse -Force -Path {} -Destination {}", psList(sources),
                       singleQuote(words.back()));
  }
  if (RE2::PartialMatch(in, *r[kWhich], &g1)) return "(Get-Command " + g1 + ").Source";
  if (RE2::PartialMatch(in, *r[kExport], &g1, &g2)) {
    std::string_view v = g2;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return "$env:" + g1 + "=" + singleQuote(v);
  }
  return std::string(cmd);
}

}  // namespace

// Quotes group text and are dropped, and quoted parts join their neighbours: a"b c"d is the one
// word ab cd. A backslash is an ordinary character, so Windows paths pass unchanged. If a quote is
// never closed, the rest of the text belongs to the last word.
std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Lets "" count as an empty word, which cur alone could not tell from a run of blanks.
  bool present = false;  // a quote was opened in the current word
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty() || present) words.push_back(std::move(cur));
      cur.clear();
      present = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      present = true;
    } else {
      cur += c;
    }
  }
  if (!cur.empty() || present) words.push_back(std::move(cur));
  return words;
}

// Turns "-v a 'b c'" into 'a','b c': words starting with "-" are dropped as options, and the rest
// become a PowerShell list.
std::string psList(std::string_view text) {
  std::string out;
  for (const std::string& w : shellWords(text)) {
    if (w.starts_with("-")) continue;
    if (!out.empty()) out += ',';
    out += singleQuote(w);
  }
  return out.empty() ? "." : out;
}

// parts has one element more than ops, and ops[i] stands between parts[i] and parts[i + 1]. Quotes
// stay in the parts, because shellWords needs them later.
ShellOps splitShellOps(std::string_view command) {
  ShellOps s;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
      continue;
    }
    // Only a doubled sign splits; a single "|" stays in its part as a pipe.
    if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) {
      s.parts.push_back(std::move(cur));
      cur.clear();
      s.ops.push_back(std::string(2, c));
      ++i;
      continue;
    }
    cur += c;
  }
  s.parts.push_back(std::move(cur));
  return s;
}

std::string psRewrite(std::string_view command) {
  if (command.find_first_of(";\n") == std::string_view::npos) return rewriteOne(command);
  std::string out;
  for (std::string_view piece : statements(command)) {
    if (!out.empty()) out += "; ";
    // The recursion is one level deep, since a piece holds neither ";" nor a line break.
    out += psRewrite(trimSpace(piece));
  }
  return out;
}

bool psCommandHint(std::string_view command) {
  for (std::string_view piece : statements(command)) {
    std::string_view t = trimSpace(piece);
    re2::StringPiece in(t.data(), t.size());
    for (const RE2* re : rules()) {
      if (RE2::PartialMatch(in, *re)) return true;
    }
  }
  return false;
}

std::string psCompat(std::string_view command) {
  // Commands with nothing to translate are returned byte for byte, without trimming or rejoining.
  if (command.find_first_of("&|") == std::string_view::npos && !psCommandHint(command)) {
    return std::string(command);
  }
  ShellOps s = splitShellOps(command);
  std::string t = psRewrite(trimSpace(s.parts.back()));
  // Builds from the right, so each step wraps what follows: "a && b && c" becomes "a; if ($?) { b;
  // if ($?) { c } }". $? tells whether the last command succeeded, so it has to be read directly
  // after prev.
  for (size_t i = s.ops.size(); i > 0; --i) {
    std::string prev = psRewrite(trimSpace(s.parts[i - 1]));
    const char* cond = s.ops[i - 1] == "||" ? "-not $?" : "$?";
    t = fmt::format("{}; if ({}) {{ {} }}", prev, cond, t);
  }
  return t;
}

}  // namespace tavrin
