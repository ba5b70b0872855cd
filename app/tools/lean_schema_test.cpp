/*
 * Checks the description shortener against a table of texts and limits, and the schema stripper
 * against one nested schema compared as JSON text.
 */
#include "tools/lean_schema.h"

#include <gtest/gtest.h>

#include "tools/args.h"

namespace tavrin {
namespace {

TEST(ShortDesc, CollapsesSpaceAndCutsAtASentence) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // A stop counts only past half the limit. With limit 20, "Short." ends at index 5, not past 10,
  // so the text is cut at 20 bytes; "[srv] Reads a file." ends at 18 and is kept whole.
  const Case cases[] = {
      {"  two\n\twords  ", 20, "two words"},
      {"exactly ten", 11, "exactly ten"},
      {"First sentence here. Second one goes on and on", 30, "First sentence here."},
      {"Short. Then a long tail without stops", 20, "Short. Then a long t…"},
      {"abc; def ghi jkl mno", 10, "abc; def g…"},
      {"abcdef; ghi jkl mno", 10, "abcdef;"},
      {"[srv] Reads a file. Returns text.", 20, "[srv] Reads a file."},
      {"[srv] No stop in the second half at all", 20, "[srv] No stop in the…"},
      {std::string(10000, ' ') + "\t\n", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortDesc(c.in, c.limit), c.want);
  }
}

TEST(StripDescs, DropsLeafDescriptionsOnly) {
  Json props = Json::object();
  props["path"] = prop("string", "File path");
  props["start_line"] = prop("integer", "First line");
  // Has both "type" and "properties", so its own description stays while that of "text" inside it
  // goes.
  Json items = Json::object();
  items["type"] = "object";
  items["description"] = "kept: has properties";
  items["properties"] = Json::object({{"text", prop("string", "Step text")}});
  props["steps"] = Json::object({{"type", "array"}, {"description", "gone"}, {"items", items}});
  Json schema = obj(props, {"path"});
  Json before = schema;
  // Compared as text, so the order of the keys must survive the copy too.
  EXPECT_EQ(toJSON(stripDescs(schema)),
            R"({"properties":{"path":{"type":"string"},"start_line":{"type":"integer"},)"
            R"("steps":{"type":"array","items":{"type":"object","description":"kept: has )"
            R"(properties","properties":{"text":{"type":"string"}}}}},"required":["path"],)"
            R"("type":"object"})");
  // The copy taken before the call shows that the input was not changed.
  EXPECT_EQ(schema, before);
}

}  // namespace
}  // namespace tavrin
