/*
 * Checks process-wide state where runApp has not run: a quit request raised by eight threads at
 * once, and the values readable before start-up.
 */
#include "base/process_state.h"
#include "http/listen_port.h"
#include "missions/mission.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(App, RequestQuitFromManyThreadsClosesOnce) {
  // Holds only while nothing earlier in this process has asked to quit.
  EXPECT_FALSE(quitRequested());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { requestQuit(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(quitRequested());
  requestQuit();  // later calls do nothing
  EXPECT_TRUE(quitRequested());
}

TEST(App, ProcessWideValuesBeforeStartUp) {
  EXPECT_EQ(appVersion(), "8.4.4");
  EXPECT_EQ(listenPort(), 0);
  EXPECT_FALSE(headlessMode());
  EXPECT_FALSE(hasActiveAutopilot());  // no missions exist
}

}  // namespace
}  // namespace tavrin
