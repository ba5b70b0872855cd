#include "agent/loop/work_turn.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(WorkTurn, NeedsAWorkWordAndATaskOrLength) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"fix my script", true},          // work word and a task verb
      {"  build a game  ", true},       // trimmed
      {"what is a datastore?", false},  // work word, a question, short
      {"can you tell me what a remote event does in roblox?", true},  // over 40 bytes
      {"make it blue", false},                                        // a task but no work word
      {"hello there, how are you doing on this fine day", false},
      {"```\nprint(1)\n```", true},  // a code fence alone is enough
      {"why ``` here", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(workTurn(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavrin
