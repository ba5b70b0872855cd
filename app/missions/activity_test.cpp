#include "missions/activity.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Activity, LastWriterWinsAndEmptyClears) {
  setActivity(Context(), "Planning the brand…");
  EXPECT_EQ(currentActivity(), "Planning the brand…");
  setActivity(Context(), "Finishing a drawing first…");
  EXPECT_EQ(currentActivity(), "Finishing a drawing first…");
  setActivity(Context(), "");
  EXPECT_EQ(currentActivity(), "");
}

}  // namespace
}  // namespace tavrin
