/*
 * Evaluates one arithmetic expression while parsing it, without building a tree. evalExpr() first
 * passes the text through rewrite(), which turns × and ÷ into ASCII operators and drops commas,
 * then calls expr(), which descends through term(), unary(), power() and atom(), from the loosest
 * binding to the tightest. These methods share the cursor pos_, which only moves forward. A failed
 * Result is handed straight up, so the first error ends the parse. expr() stops without an error
 * at a byte it has no use for, so evalExpr() must check for leftovers. formatNum() works apart
 * from all this and turns a value into text.
 */
#include "tools/calc.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"

namespace tavrin {
namespace {

using Fn = std::function<Result<double>(const std::vector<double>&)>;

Error calcError(std::string text) { return Error::invalid(std::move(text)); }

// Go's math.Min and math.Max: NaN wins, and -0 is less than 0.
double minOf(double a, double b) {
  // Comparisons with NaN are false, so without this line minOf(NaN, 1) would return b, which is 1.
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
double maxOf(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

Fn one(double (*f)(double)) {
  return [f](const std::vector<double>& a) -> Result<double> {
    if (a.size() != 1) return fail(calcError("expects 1 argument"));
    return f(a[0]);
  };
}

// Folds from left to right starting at the first argument, so a single argument comes back as it
// is. name is held as a pointer and must outlive the returned function; the literals in the table
// do.
Fn fold(const char* name, double (*pick)(double, double)) {
  return [name, pick](const std::vector<double>& a) -> Result<double> {
    if (a.empty()) return fail(calcError(fmt::format("{} needs arguments", name)));
    double v = a[0];
    for (size_t i = 1; i < a.size(); ++i) v = pick(v, a[i]);
    return v;
  };
}

const std::map<std::string, Fn, std::less<>>& calcFunctions() {
  static const auto* table = new std::map<std::string, Fn, std::less<>>{
      {"sqrt", one([](double x) { return std::sqrt(x); })},
      {"sin", one([](double x) { return std::sin(x); })},
      {"cos", one([](double x) { return std::cos(x); })},
      {"tan", one([](double x) { return std::tan(x); })},
      {"asin", one([](double x) { return std::asin(x); })},
      {"acos", one([](double x) { return std::acos(x); })},
      {"atan", one([](double x) { return std::atan(x); })},
      {"log10", one([](double x) { return std::log10(x); })},
      {"ln", one([](double x) { return std::log(x); })},
      {"log2", one([](double x) { return std::log2(x); })},
      {"exp", one([](double x) { return std::exp(x); })},
      {"abs", one([](double x) { return std::fabs(x); })},
      {"floor", one([](double x) { return std::floor(x); })},
      {"ceil", one([](double x) { return std::ceil(x); })},
      {"round", one([](double x) { return std::round(x); })},
      {"log",
       [](const std::vector<double>& a) -> Result<double> {
         if (a.size() == 1) return std::log(a[0]) * 0.4342944819032518;
         // log(8;2) is 2.0794 / 0.6931 = 3. A base of 1 divides by ln 1 = 0 and gives an infinity
         // or NaN, not an error: the zero check in term() covers only the / operator.
         if (a.size() == 2) return std::log(a[0]) / std::log(a[1]);
         return fail(calcError("log takes 1 or 2 arguments"));
       }},
      {"min", fold("min", minOf)},
      {"max", fold("max", maxOf)},
  };
  return *table;
}

// White space as the bytes of Latin-1 text.
bool isCalcSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Letters of Latin-1, byte by byte.
bool isLatin1Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// One byte read as a Latin-1 character, in UTF-8.
std::string latin1Char(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// "×" -> "*", "÷" -> "/", "**" -> "^", "," dropped; left to right, no overlaps.
std::string rewrite(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    std::string_view rest = in.substr(i);
    if (rest.starts_with("\xC3\x97")) {
      out += '*';
      ++i;
    } else if (rest.starts_with("\xC3\xB7")) {
      out += '/';
      ++i;
    } else if (rest.starts_with("**")) {
      out += '^';
      ++i;
    } else if (in[i] != ',') {
      out += in[i];
    }
  }
  return out;
}

// A decimal number text that covers all of `text`; nullopt when it does not read or lies beyond
// the double range (an underflow reads as the nearest value).
std::optional<double> readNumber(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first byte it cannot use: "1.2.3" is read up to the second dot, so ptr
  // falls short of end.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // out_of_range covers both ends of the range and leaves v unchanged, so strtod decides: 1e400
  // becomes infinite and is refused, 1e-400 becomes 0 and is kept.
  char* stop = nullptr;
  double w = std::strtod(text.c_str(), &stop);
  if (std::isinf(w)) return std::nullopt;
  return w;
}

class CalcParser {
 public:
  explicit CalcParser(std::string text) : s_(std::move(text)) {}

  Result<double> expr() {
    auto left = term();
    if (!left) return left;
    double v = *left;
    // Folding into v makes + and - left-associative: 10 - 3 - 2 is 7 - 2 = 5. A ")" or ";" ends
    // the loop and is left for the caller.
    for (int c = peek(); c == '+' || c == '-'; c = peek()) {
      ++pos_;
      auto right = term();
      if (!right) return right;
      v = c == '+' ? v + *right : v - *right;
    }
    return v;
  }

  // The rest of the input after white space, and where it begins.
  size_t restPos() {
    ws();
    return pos_;
  }
  const std::string& text() const { return s_; }

 private:
  Result<double> term() {
    auto left = unary();
    if (!left) return left;
    double v = *left;
    for (int c = peek(); c == '*' || c == '/' || c == '%'; c = peek()) {
      ++pos_;
      auto right = unary();
      if (!right) return right;
      if (c == '*') {
        v *= *right;
      } else if (c == '/') {
        // -0 equals 0 too and is refused. The % branch has no such test: fmod(5, 0) is NaN.
        if (*right == 0) return fail(calcError("division by zero"));
        v /= *right;
      } else {
        v = std::fmod(v, *right);
      }
    }
    return v;
  }

  // Every nesting (parentheses, function arguments, signs, exponents) passes through here, so
  // the depth count here bounds the recursion.
  Result<double> unary() {
    // A bare number takes one level itself, so 199 parentheses around it pass and 200 fail.
    if (++depth_ > kMaxCalcDepth) return fail(calcError("expression nested too deeply"));
    // Lowers the count on every later return, so depth_ measures nesting and not length: the terms
    // of 1+1+1 all run at the same level.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    int c = peek();
    if (c == '+' || c == '-') {
      ++pos_;
      auto v = unary();
      if (!v) return v;
      return c == '-' ? -*v : *v;
    }
    return power();
  }

  Result<double> power() {
    auto base = atom();
    if (!base) return base;
    if (peek() != '^') return base;
    ++pos_;
    // Going through unary() permits a sign, as in 2^-1, and leads back to power() for a further ^,
    // so 2^3^2 is 2^9 = 512.
    auto exponent = unary();
    if (!exponent) return exponent;
    return std::pow(*base, *exponent);
  }

  Result<double> atom() {
    int c = peek();
    // Has to come before the byte tests below: they take an unsigned char, where -1 would turn
    // into 0xFF and pass as a letter.
    if (c < 0) return fail(calcError("unexpected end of expression"));
    if (c == '(') {
      ++pos_;
      auto v = expr();
      if (!v) return v;
      if (peek() != ')') return fail(calcError("missing )"));
      ++pos_;
      return v;
    }
    if (isDigit(c) || c == '.') return number();
    if (isLatin1Letter(c)) return name();
    return fail(calcError("unexpected " + quoteQ(latin1Char(static_cast<unsigned char>(c)))));
  }

  Result<double> number() {
    size_t start = pos_;
    // An e joins the number only when a sign or digit follows: "2e" is read as 2 and the e is left
    // over. Dots are taken without counting, and readNumber() then refuses "1.2.3" as a whole.
    while (pos_ < s_.size()) {
      unsigned char c = s_[pos_];
      if (isDigit(c) || c == '.') {
        ++pos_;
      } else if ((c == 'e' || c == 'E') && pos_ + 1 < s_.size() &&
                 (s_[pos_ + 1] == '+' || s_[pos_ + 1] == '-' || isDigit(s_[pos_ + 1]))) {
        pos_ += 2;
      } else {
        break;
      }
    }
    std::string text = s_.substr(start, pos_ - start);
    auto v = readNumber(text);
    if (!v) return fail(calcError("bad number " + quoteQ(text)));
    if (isPercentSign()) {
      ++pos_;
      return *v / 100;
    }
    return *v;
  }

  // After a number: whether the next "%" means per cent rather than the remainder operator.
  bool isPercentSign() {
    if (peek() != '%') return false;
    size_t after = pos_ + 1;
    // A digit or "(" right after the sign makes it a remainder. Otherwise the next byte past white
    // space decides: 10 % 3 is a remainder, but 10 % -3 is 0.1 - 3 = -2.9.
    if (after < s_.size() && (isDigit(s_[after]) || s_[after] == '(')) return false;
    size_t i = after;
    while (i < s_.size() && isCalcSpace(s_[i])) ++i;
    if (i == s_.size()) return true;
    char n = s_[i];
    return n == '+' || n == '-' || n == '*' || n == '/' || n == ')';
  }

  Result<double> name() {
    size_t start = pos_;
    while (pos_ < s_.size() &&
           (isLatin1Letter(s_[pos_]) || isDigit(static_cast<unsigned char>(s_[pos_])))) {
      ++pos_;
    }
    std::string n = s_.substr(start, pos_ - start);
    for (char& ch : n) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (n == "e") return 2.718281828459045;
    if (n == "pi") return 3.141592653589793;
    const auto& fns = calcFunctions();
    auto fn = fns.find(n);
    if (fn == fns.end()) return fail(calcError("unknown name " + quoteQ(n)));
    if (peek() != '(') return fail(calcError(n + " needs parentheses"));
    ++pos_;
    std::vector<double> argv;
    // Empty parentheses leave argv empty. The function itself judges the count, and only once the
    // ")" is found, so "sqrt(1;2" fails for the missing ")" first.
    if (peek() != ')') {
      auto first = expr();
      if (!first) return first;
      argv.push_back(*first);
      for (int c = peek(); c == ';' || c == '|'; c = peek()) {
        ++pos_;
        auto next = expr();
        if (!next) return next;
        argv.push_back(*next);
      }
    }
    if (peek() != ')') return fail(calcError("missing ) after function arguments"));
    ++pos_;
    return fn->second(argv);
  }

  void ws() {
    while (pos_ < s_.size() && isCalcSpace(s_[pos_])) ++pos_;
  }

  // The next byte after white space, or -1 at the end.
  int peek() {
    ws();
    // The cast keeps byte 0xFF at 255, apart from the -1 that marks the end.
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
  }

  std::string s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<double> evalExpr(std::string_view text) {
  CalcParser p(rewrite(text));
  auto v = p.expr();
  if (!v) return v;
  // Counts bytes from 0 in the rewritten text: "2 × 3 4" becomes "2 * 3 4", so the stray 4 is at
  // position 6.
  size_t rest = p.restPos();
  if (rest < p.text().size()) {
    return fail(calcError(
        fmt::format("unexpected {} at position {}", quoteQ(p.text().substr(rest)), rest)));
  }
  return v;
}

std::string formatNum(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{:.0f}", value);
  }
  char buf[64];
  // Fifteen digits hide rounding in the last bits: 0.1 + 0.2 prints as 0.3. The longest results,
  // such as -1.23456789012345e-308, take 22 characters and fit the buffer.
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

}  // namespace tavrin
