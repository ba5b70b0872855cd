/*
 * Tests the calculator through its two public functions. calc() folds a value or an error into one
 * string, so a single table can hold both kinds of outcome. Where the printed form is not enough,
 * the tests look at the Result or the raw double instead.
 */
#include "tools/calc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrin {
namespace {

// What evalExpr gives, printed with formatNum, or "error: " and the error text.
std::string calc(std::string_view text) {
  auto v = evalExpr(text);
  if (!v) return "error: " + v.error().message();
  return formatNum(*v);
}

TEST(Calculator, EvaluatesAndPrints) {
  struct Case {
    std::string in, want;
  };
  // The wanted texts depend on formatNum() as well as on the parser: 2^53 is whole but not below
  // 1e15, so it comes out in exponent form. The rounding case relies on std::round taking halves
  // away from zero: 3 + -3 = 0.
  const Case cases[] = {
      {"2 × (3 + 4)", "14"},
      {"2 ** 10", "1024"},
      {"7 ÷ 2", "3.5"},
      {"1,250 + 1", "1251"},
      {"max(3,5)", "35"},
      {"max(3;5)", "5"},
      {"min(4|2|8)", "2"},
      {"200 * 15%", "30"},
      {"50%", "0.5"},
      {"50% + 1", "1.5"},
      {"10 % 3", "1"},
      {"10%3", "1"},
      {"10%(3)", "1"},
      {"5 % 0", "NaN"},
      {"1/0", "error: division by zero"},
      {"0/0", "error: division by zero"},
      {"10^400", "+Inf"},
      {"-10^400", "-Inf"},
      {"1e400", "error: bad number \"1e400\""},
      {"2^53", "9.00719925474099e+15"},
      {"999999999999999", "999999999999999"},
      {"1e15", "1e+15"},
      {"0.000001", "1e-06"},
      {"1/3", "0.333333333333333"},
      {"0.1+0.2", "0.3"},
      {"-2^2", "-4"},
      {"2^3^2", "512"},
      {"2^-1", "0.5"},
      {"-0", "-0"},
      {"SQRT(16)", "4"},
      {"sqrt (16)", "4"},
      {"sqrt 16", "error: sqrt needs parentheses"},
      {"sqrt()", "error: expects 1 argument"},
      {"sqrt(1;2)", "error: expects 1 argument"},
      {"foo(1)", "error: unknown name \"foo\""},
      {"2e3", "2000"},
      {"2e", "error: unexpected \"e\" at position 1"},
      {"1.2.3", "error: bad number \"1.2.3\""},
      {".5 + 1", "1.5"},
      {"3 4", "error: unexpected \"4\" at position 2"},
      {"", "error: unexpected end of expression"},
      {" \t ", "error: unexpected end of expression"},
      {"(1 + 2", "error: missing )"},
      {"max(1;2", "error: missing ) after function arguments"},
      {"log(100)", "2"},
      {"log(8;2)", "3"},
      {"log(1;2;3)", "error: log takes 1 or 2 arguments"},
      {"min()", "error: min needs arguments"},
      {"max()", "error: max needs arguments"},
      {"round(2.5) + round(-2.5)", "0"},
      {"pi", "3.14159265358979"},
      {"E", "2.71828182845905"},
      {"2 $ 3", "error: unexpected \"$ 3\" at position 2"},
      {"$", "error: unexpected \"$\""},
      {"1 +", "error: unexpected end of expression"},
      {"(40/0.8)", "50"},
      {"sqrt(2)^10", "32"},
      {"-5 % 3", "-2"},
      {"1e-400", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(calc(c.in), c.want);
  }
}

TEST(Calculator, MinAndMaxFollowSignedZeroAndNaN) {
  // -0 and 0 compare equal, so the sign bit is read from the raw value.
  EXPECT_TRUE(std::signbit(*evalExpr("min(-0;0)")));
  EXPECT_FALSE(std::signbit(*evalExpr("max(-0;0)")));
  EXPECT_EQ(calc("max(1;sqrt(-1))"), "NaN");
}

TEST(Calculator, DeepNestingIsAnErrorNotACrash) {
  // The first three inputs run into the depth limit. The last one fails earlier, at its second
  // "^", where a value is expected, so the loop asserts only that there is an error.
  for (const std::string& in : {std::string(10000, '('), std::string(10000, '-') + "1",
                                std::string(100000, '(') + "1" + std::string(100000, ')'),
                                "2" + std::string(5000, '^') + "2"}) {
    auto v = evalExpr(in);
    ASSERT_FALSE(v.has_value());
  }
  EXPECT_EQ(calc(std::string(10000, '(')), "error: expression nested too deeply");
  // The 7 inside 150 parentheses sits at level 151, within the limit of 200.
  std::string nested = std::string(150, '(') + "7" + std::string(150, ')');
  EXPECT_EQ(calc(nested), "7");
}

}  // namespace
}  // namespace tavrin
