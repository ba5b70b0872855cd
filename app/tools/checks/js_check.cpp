// The JavaScript and CSS scanners: one pass over the bytes with a stack of open brackets.

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "tools/checks/checks_internal.h"
#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

using checks_internal::isAlpha;
using checks_internal::isDigit;
using checks_internal::LineCursor;

// After these words a "/" starts a regular expression, not a division.
constexpr std::array<std::string_view, 14> kJsRegexKeywords = {
    "return", "typeof", "instanceof", "in", "of",   "new",   "delete",
    "void",   "throw",  "case",       "do", "else", "yield", "await"};

// A linear search is enough for so short a list. The match is exact and minds case, so "returned"
// or "Return" is an ordinary identifier.
bool isRegexKeyword(std::string_view word) {
  for (std::string_view k : kJsRegexKeywords) {
    if (k == word) return true;
  }
  return false;
}

// One entry of the bracket stack: the line of the opener (before the offset), the opener, and
// whether it is the "{" of a "${" in a template literal. Eight bytes: a file of 4 MiB of "(" keeps
// one entry per byte.
struct Open {
  // Counted within the scanned text; offset_ is added when the entry is reported.
  int line;
  char ch;
  // Tells the "}" branch of run() to go back to template text instead of going on with code.
  bool tmpl;
};

// What came before the current byte; white space and comments leave it as it is.
struct Token {
  enum Kind { kNone, kChar, kIdent, kNumber, kString, kSlash, kTemplate } kind = kNone;
  char ch = 0;
  // Set for kIdent and empty otherwise; a view into the scanned text, not a copy.
  std::string_view word;
};

// Whatever is not "(" or "[" gets "}", so pass openers only; the stack holds nothing else.
char closerOf(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }

// Bytes from 0x80 count as letters, which keeps a UTF-8 name in one piece: in "café / 2" the slash
// follows an identifier and divides.
bool isIdentStart(unsigned char c) { return isAlpha(c) || c == '$' || c == '_' || c >= 0x80; }
bool isIdentPart(unsigned char c) { return isIdentStart(c) || isDigit(c); }

// Decides from the previous token alone. After an operator or an opener a value must come, so "/"
// opens a regular expression; after ")" or "]" a value has just ended, so it divides.
bool startsRegex(const Token& prev) {
  static constexpr std::string_view kBefore = "(,=:[!&|?{};+-*%<>~^";
  switch (prev.kind) {
    case Token::kNone:
      return true;
    case Token::kChar:
      return kBefore.find(prev.ch) != std::string_view::npos;
    case Token::kIdent:
      return isRegexKeyword(prev.word);
    // Numbers, strings, templates and an earlier slash land here, and the next "/" is taken as
    // division.
    default:
      return false;
  }
}

class JsScanner {
 public:
  JsScanner(std::string_view text, int offset)
      : t_(text), n_(text.size()), offset_(offset), lines_(text) {}

  // Takes one token per turn and returns the problems in the order found, then the brackets still
  // open. A wrong closer or an unterminated comment ends the scan at once, without listing open
  // brackets; a broken string or regular expression does not.
  std::vector<CodeProblem> run() {
    size_t i = 0;
    while (i < n_) {
      if (problems_.size() >= kMaxCodeProblems) return std::move(problems_);
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '/' && i + 1 < n_ && t_[i + 1] == '/') {
        size_t e = t_.find('\n', i + 2);
        // Stops on the line break itself, which the white space branch then skips; prev_ stays as
        // it was before the comment.
        i = e == std::string_view::npos ? n_ : e;
      } else if (c == '/' && i + 1 < n_ && t_[i + 1] == '*') {
        size_t e = t_.find("*/", i + 2);
        if (e == std::string_view::npos) {
          add(i, "unterminated /* comment");
          return std::move(problems_);
        }
        i = e + 2;
      } else if (c == '"' || c == '\'') {
        i = string(i);
      } else if (c == '(' || c == '[' || c == '{') {
        stack_.push_back({lines_.at(i), static_cast<char>(c), false});
        prev_ = {Token::kChar, static_cast<char>(c), {}};
        ++i;
      } else if (c == ')' || c == ']' || c == '}') {
        if (stack_.empty()) {
          // A closer with an empty stack upsets no pairing, so the scan goes on and later faults
          // are still found.
          add(i, fmt::format("unexpected '{}' (nothing to close)", static_cast<char>(c)));
          prev_ = {Token::kChar, static_cast<char>(c), {}};
          ++i;
        } else if (closerOf(stack_.back().ch) == static_cast<char>(c)) {
          // Read before the pop, which destroys the entry.
          const bool tmpl = stack_.back().tmpl;
          stack_.pop_back();
          if (tmpl) {
            // This "}" ends a "${", so template text resumes after it. In "`a ${b + `c ${d}`} e`"
            // the first "}" returns to the inner template and the second to the outer one.
            i = templateFrom(i);
          } else {
            prev_ = {Token::kChar, static_cast<char>(c), {}};
            ++i;
          }
        } else {
          const Open& top = stack_.back();
          add(i, fmt::format("expected '{}' to close '{}' from line {} but found '{}'",
                             closerOf(top.ch), top.ch, offset_ + top.line, static_cast<char>(c)));
          // After a wrong closer the pairing of the rest would be guesswork, and one fault would
          // be reported many times.
          return std::move(problems_);
        }
      } else if (c == '/') {
        i = slash(i);
      } else if (c == '`') {
        i = templateFrom(i);
      } else if (isDigit(c)) {
        // Letters and dots are taken along, so "0x1F", "10n" and "1.5" are one token each.
        ++i;
        while (i < n_ && (isIdentPart(static_cast<unsigned char>(t_[i])) || t_[i] == '.')) ++i;
        prev_ = {Token::kNumber, 0, {}};
      } else if (isIdentStart(c)) {
        size_t s = i++;
        while (i < n_ && isIdentPart(static_cast<unsigned char>(t_[i]))) ++i;
        prev_ = {Token::kIdent, 0, t_.substr(s, i - s)};
      } else {
        prev_ = {Token::kChar, static_cast<char>(c), {}};
        ++i;
      }
    }
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (problems_.size() >= kMaxCodeProblems) break;
      if (it->tmpl) {
        problems_.push_back({offset_ + it->line, "unclosed ${ in template literal"});
      } else {
        problems_.push_back(
            {offset_ + it->line,
             fmt::format("'{}' opened here is never closed (missing '{}' — file may be cut off)",
                         it->ch, closerOf(it->ch))});
      }
    }
    return std::move(problems_);
  }

 private:
  void add(size_t at, std::string msg) {
    problems_.push_back({offset_ + lines_.at(at), std::move(msg)});
  }

  // The position after a line break ends an unterminated literal that opened at `open`: the scan
  // goes on at the first line break after the opener.
  size_t afterBrokenLiteral(size_t open) const {
    // Searched from the opener, not from where the literal's scan gave up, so lines joined to it
    // by a backslash are scanned again as code.
    size_t e = t_.find('\n', open + 1);
    return e == std::string_view::npos ? n_ : e;
  }

  // Takes the position of the opening quote and returns the one past the closing quote, or the
  // line break to resume at after reporting the string.
  size_t string(size_t open) {
    const char q = t_[open];
    prev_ = {Token::kString, q, {}};
    for (size_t j = open + 1; j < n_; ++j) {
      if (t_[j] == '\\') {
        // Skips the escaped byte, be it a quote, a backslash or a line break. A backslash as the
        // last byte moves j past the end, and the string counts as unterminated.
        ++j;
      } else if (t_[j] == q) {
        return j + 1;
      } else if (t_[j] == '\n') {
        break;
      }
    }
    add(open,
        fmt::format("unterminated string (missing closing {}) — use backticks for multi-line text",
                    q));
    return afterBrokenLiteral(open);
  }

  size_t slash(size_t at) {
    if (!startsRegex(prev_)) {
      prev_ = {Token::kSlash, '/', {}};
      return at + 1;
    }
    // Inside "[...]" a "/" is an ordinary character. In "/[/]x/" the second slash is passed over,
    // "]" ends the class and the third slash closes.
    bool inClass = false;
    for (size_t j = at + 1; j < n_; ++j) {
      const char c = t_[j];
      if (c == '\\') {
        ++j;
      } else if (c == '\n') {
        break;
      } else if (inClass) {
        if (c == ']') inClass = false;
      } else if (c == '[') {
        inClass = true;
      } else if (c == '/') {
        // Steps over the closing slash; the loop after it takes flags such as "g", which would
        // otherwise be read as an identifier.
        ++j;
        while (j < n_ && t_[j] >= 'a' && t_[j] <= 'z') ++j;
        prev_ = {Token::kSlash, '/', {}};
        return j;
      }
    }
    add(at, "unterminated regular expression");
    return afterBrokenLiteral(at);
  }

  // Scans template text from the byte after `from` (a backtick, or the "}" closing a "${") to the
  // closing backtick or into the next "${".
  size_t templateFrom(size_t from) {
    prev_ = {Token::kTemplate, '`', {}};
    for (size_t j = from + 1; j < n_; ++j) {
      const char c = t_[j];
      if (c == '\\') {
        ++j;
      } else if (c == '`') {
        return j + 1;
      } else if (c == '$' && j + 1 < n_ && t_[j + 1] == '{') {
        // Pushed as "{" so that closerOf expects "}". Using the common stack lets templates nest
        // to any depth without recursion.
        stack_.push_back({lines_.at(j), '{', true});
        return j + 2;
      }
    }
    // For resumed text `from` is the "}", so the problem gets that line and not the one of the
    // first backtick.
    add(from, "unterminated template literal (missing closing `)");
    // A template may span lines, so no line break is a place to resume; run() goes on to the
    // brackets still open.
    return n_;
  }

  std::string_view t_;
  size_t n_;
  int offset_;
  LineCursor lines_;
  std::vector<Open> stack_;
  std::vector<CodeProblem> problems_;
  Token prev_;
};

}  // namespace

std::vector<CodeProblem> checkJS(std::string_view text, int lineOffset) {
  // A scanner serves for one run, as run() moves its problems out.
  return JsScanner(text, lineOffset).run();
}

// Pairs braces only; strings and comments are skipped so that the braces in them don't count.
// Parentheses and square brackets are not looked at.
std::vector<CodeProblem> checkCSS(std::string_view text, int lineOffset) {
  std::vector<CodeProblem> out;
  // The lines of the open "{"; with one kind of bracket the character need not be kept.
  std::vector<int> open;
  LineCursor lines(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && out.size() < kMaxCodeProblems) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      i = j + 1;  // past the closing quote or the line break; a cut string is not reported
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t e = text.find("*/", i + 2);
      if (e == std::string_view::npos) {
        out.push_back({lineOffset + lines.at(i), "unterminated /* comment"});
        // The rest of the text is comment, so the braces open before it are not reported.
        return out;
      }
      i = e + 2;
    } else if (c == '{') {
      open.push_back(lines.at(i));
      ++i;
    } else if (c == '}') {
      if (open.empty()) {
        out.push_back({lineOffset + lines.at(i), "unexpected '}' (nothing to close)"});
      } else {
        open.pop_back();
      }
      ++i;
    } else {
      ++i;
    }
  }
  if (out.size() >= kMaxCodeProblems) return out;
  // Innermost first, filling whatever room the scan left under the cap.
  for (auto it = open.rbegin(); it != open.rend() && out.size() < kMaxCodeProblems; ++it) {
    out.push_back({lineOffset + *it, "'{' opened here is never closed"});
  }
  return out;
}

}  // namespace tavrin
