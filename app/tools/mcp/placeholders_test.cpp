/*
 * Checks fillPlaceholders and plainNumber against tables of inputs with the exact text wanted for
 * each. The loops name the current input through SCOPED_TRACE and use EXPECT, so one failing row
 * is identified and the rows after it still run.
 */
#include "tools/mcp/placeholders.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Placeholders, FillsPlaceholders) {
  // The stored values cover each JSON type, and two are special: nested holds placeholder text
  // itself, and one key is the empty string, which ${user_config.} has to find.
  const PlaceholderValues v{"/ext/one", "/home/u",
                            Json::parse(R"({"port":8080,"name":"srv","ratio":0.5,"on":true,)"
                                        R"("list":[1,"a"],"obj":{"b":1},"none":null,)"
                                        R"("nested":"${user_config.port}","":"empty key"})")};
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"${__dirname}/server.js", "/ext/one/server.js"},
      {"${HOME}/.cache", "/home/u/.cache"},
      {"--port=${user_config.port}", "--port=8080"},
      {"${user_config.name}:${user_config.ratio}:${user_config.on}", "srv:0.5:true"},
      {"${user_config.list} ${user_config.obj} ${user_config.none}", R"([1,"a"] {"b":1} null)"},
      {"${user_config.missing}", "${user_config.missing}"},
      {"${other} ${home}", "${other} ${home}"},
      {"${user_config.nested}", "${user_config.port}"},  // inserted as is, never expanded again
      {"${user_config.}", "empty key"},
      {"a ${HOME", "a ${HOME"},      // no closing brace
      {"${}${HOME}", "${}/home/u"},  // "${}" names nothing
      {"${a${HOME}", "${a${HOME}"},  // the inner text runs to the first "}"
      {"$HOME {HOME} $${HOME}}", "$HOME {HOME} $/home/u}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fillPlaceholders(c.in, v), c.want);
  }
  // An empty home is still a value: the placeholder goes away and "/x" is left, unlike an unknown
  // name, which stays as written.
  EXPECT_EQ(fillPlaceholders("${HOME}/x", {"/d", "", Json::object()}), "/x");
}

// 18446744073709551615 is the largest unsigned 64-bit integer, so it must not pass through a
// signed or floating type. 123456789012345678.0 is a double: its shortest round-trip digits end in
// 8, and a zero fills the last place.
TEST(Placeholders, PlainNumbers) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {"8080", "8080"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"8080.0", "8080"},
      {"0.5", "0.5"},
      {"-1.25", "-1.25"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678.0", "123456789012345680"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-0.00012", "-0.00012"},
      {"3.14159", "3.14159"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(plainNumber(Json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace tavrin
