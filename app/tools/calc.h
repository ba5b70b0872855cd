// The calculator: one arithmetic expression evaluated in double precision, and the fixed printed
// form of its result. Used by the calculate tool and the agent's instant answers.
//
//   evalExpr("2 × (3 + 4)")  // 14
//   formatNum(1.0 / 3)       // "0.333333333333333"
//
// Grammar: + - (lowest), * / % (remainder), unary + -, ^ (right-associative, binds tighter than
// unary minus on its left: -2^2 = -4), parentheses, numbers with a postfix percent ("15%" is
// 0.15), the constants e and pi, and the functions sqrt, sin, cos, tan, asin, acos, atan, log10,
// ln, log2, exp, abs, floor, ceil, round, log (1 or 2 arguments), min, max, whose arguments are
// separated by ";" or "|" (a "," is a thousands separator and is dropped before parsing). Names are
// case-insensitive. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Deepest nesting of parentheses, signs and exponents evalExpr accepts.
inline constexpr int kMaxCalcDepth = 200;

// The value of `text`. Errors (kInvalidArgument, texts as below, %q a Go-style quoted item):
// "unexpected %q at position %d", "unexpected %q", "unexpected end of expression", "missing )",
// "missing ) after function arguments", "bad number %q", "%s needs parentheses",
// "unknown name %q", "division by zero", "expects 1 argument", "log takes 1 or 2 arguments",
// "min needs arguments", "max needs arguments", and "expression nested too deeply" past
// kMaxCalcDepth.
[[nodiscard]] Result<double> evalExpr(std::string_view text);

// +Inf, -Inf, NaN; a whole number below 1e15 in magnitude without decimals (-0 for negative zero);
// anything else with 15 significant digits, trailing zeros dropped, in exponent form when the
// exponent is below -4 or 15 or more (1e+15, 1e-06).
std::string formatNum(double value);

}  // namespace tavrin
