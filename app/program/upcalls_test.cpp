#include "program/upcalls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "program/app.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// Every member of the records is a std::function, all of one size: a member added to a record
// changes its size here, and the test below must then name it.
constexpr size_t kFn = sizeof(std::function<void()>);
static_assert(sizeof(UpdateHooks) == 7 * kFn);
static_assert(sizeof(RuntimeHooks) == 5 * kFn);
static_assert(sizeof(AgentHooks) == 5 * kFn);
static_assert(sizeof(PhoneHooks) == 2 * kFn);
static_assert(sizeof(ImageHooks) == 2 * kFn);

struct Member {
  const char* name;
  bool filled;
};

std::vector<Member> membersOf(const Upcalls& up) {
  return {
      {"updates.cloudURL", bool(up.updates.cloudURL)},
      {"updates.releasePortFile", bool(up.updates.releasePortFile)},
      {"updates.exePath", bool(up.updates.exePath)},
      {"updates.upgradeCopies", bool(up.updates.upgradeCopies)},
      {"updates.launch", bool(up.updates.launch)},
      {"updates.quitThen", bool(up.updates.quitThen)},
      {"updates.openFolder", bool(up.updates.openFolder)},
      {"runtime.brainActivity", bool(up.runtime.brainActivity)},
      {"runtime.runningTurns", bool(up.runtime.runningTurns)},
      {"runtime.prefixToolset", bool(up.runtime.prefixToolset)},
      {"runtime.userTurns", bool(up.runtime.userTurns)},
      {"runtime.brainSwitching", bool(up.runtime.brainSwitching)},
      {"agent.rolePrompt", bool(up.agent.rolePrompt)},
      {"agent.intentNotes", bool(up.agent.intentNotes)},
      {"agent.missionBriefs", bool(up.agent.missionBriefs)},
      {"agent.ownerIdea", bool(up.agent.ownerIdea)},
      {"agent.ownerText", bool(up.agent.ownerText)},
      {"phone.notify", bool(up.phone.notify)},
      {"phone.connected", bool(up.phone.connected)},
      {"images.renderSite", bool(up.images.renderSite)},
      {"images.brandSave", bool(up.images.brandSave)},
  };
}

TEST(Upcalls, TheProgramFillsEveryMemberAndSetsEachRecordWhole) {
  TempHome home;
  for (const Member& m : membersOf(programUpcalls())) EXPECT_TRUE(m.filled) << m.name;

  // Each folder's record takes what the program fills, and {} empties it again.
  setUpcalls(programUpcalls());
  const Upcalls set{.updates = {},  // the update code fills its own defaults; not read back
                    .runtime = runtimeHooks(),
                    .agent = agentHooks(),
                    .phone = {},
                    .images = imageHooks()};
  setUpcalls({});
  const Upcalls cleared{.runtime = runtimeHooks(), .agent = agentHooks(), .images = imageHooks()};
  const std::vector<Member> after = membersOf(set), empty = membersOf(cleared);
  for (size_t i = 0; i < after.size(); ++i) {
    const std::string name = after[i].name;
    if (name.starts_with("updates.") || name.starts_with("phone.")) continue;
    EXPECT_TRUE(after[i].filled) << name;
    EXPECT_FALSE(empty[i].filled) << name;
  }
}

}  // namespace
}  // namespace tavrin
