#include "agent/request/user_first.h"

#include <gtest/gtest.h>

#include "agent/turn.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class UserFirst : public ::testing::Test {
 protected:
  void SetUp() override { resetUserFirstForTest(); }
  void TearDown() override { resetUserFirstForTest(); }
};

TEST_F(UserFirst, CountsTurnsAndTheQuietTime) {
  EXPECT_EQ(userQuietFor(), std::chrono::hours(1));
  EXPECT_EQ(lastUserTurn(), 0);
  onUserTurn(true);
  onUserTurn(true);
  EXPECT_EQ(activeUserTurns(), 2);
  EXPECT_LE(userQuietFor(), 1s);
  EXPECT_GT(lastUserTurn(), 0);
  onUserTurn(false);
  onUserTurn(false);
  EXPECT_EQ(activeUserTurns(), 0);
  // Two ends leave one wake-up pending, and neither waited.
  EXPECT_EQ(missionWake().size(), 1u);
}

TEST_F(UserFirst, UserTurnPreemptsTheMissionTurnAndTheJob) {
  auto mission = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.source = "mission"});
  setMissionTurn(mission);
  BgJob job = bgContext(Context());
  EXPECT_TRUE(isBackground(job.ctx));
  onUserTurn(true);
  EXPECT_TRUE(mission->preempted.load());
  EXPECT_TRUE(mission->ctx.done());
  EXPECT_TRUE(job.ctx.done());
  EXPECT_TRUE(job.release());
  EXPECT_TRUE(job.release());  // the same answer again, nothing else
}

TEST_F(UserFirst, EachJobKeepsItsOwnFlag) {
  BgJob first = bgContext(Context());
  BgJob second = bgContext(Context());  // takes the slot
  // The first job's release does not empty the slot the second holds.
  EXPECT_FALSE(first.release());
  EXPECT_TRUE(first.ctx.done());
  EXPECT_FALSE(second.ctx.done());
  onUserTurn(true);
  EXPECT_TRUE(second.ctx.done());
  EXPECT_TRUE(second.release());
  // A job released before any user turn reports no preemption.
  BgJob third = bgContext(Context());
  EXPECT_FALSE(third.release());
  onUserTurn(true);
  EXPECT_FALSE(third.release());
}

TEST_F(UserFirst, MarksWithoutTakingTheSlot) {
  Context marked = withBgMark(Context());
  EXPECT_TRUE(isBackground(marked));
  EXPECT_FALSE(isBackground(Context()));
  BgJob job = bgContext(Context());
  (void)withBgMark(Context());
  onUserTurn(true);
  EXPECT_TRUE(job.release());
}

}  // namespace
}  // namespace tavrin
