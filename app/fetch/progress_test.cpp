#include "fetch/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(Progress, SnapshotHasTheNineKeysInOrder) {
  Progress p;
  p.set([](ProgressState& s) {
    s.stage = "model";
    s.item = "Qwen";
    s.done = 5;
    s.total = 10;
    s.speed = 2.5;
    s.eta = 2;
    s.error = "boom";
    s.running = true;
  });
  Json snap = p.snapshot();
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"done", "error", "eta", "item", "log", "running",
                                            "speed", "stage", "total"}));
  EXPECT_EQ(snap["stage"], "model");
  EXPECT_EQ(snap["item"], "Qwen");
  EXPECT_EQ(snap["done"], 5);
  EXPECT_EQ(snap["total"], 10);
  EXPECT_EQ(snap["speed"], 2.5);
  EXPECT_EQ(snap["eta"], 2);
  EXPECT_EQ(snap["error"], "boom");
  EXPECT_EQ(snap["running"], true);
  EXPECT_TRUE(snap["log"].is_array());
}

TEST(Progress, LogKeepsLastSixtyStampedLines) {
  Progress p;
  for (int i = 0; i < 75; ++i) p.logf("line {}", i);
  ProgressState s = p.get();
  ASSERT_EQ(s.log.size(), 60u);
  // "15:04:05 line 15"
  const std::string& first = s.log.front();
  ASSERT_EQ(first.size(), 16u) << first;
  for (size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(first[i])) << first;
  EXPECT_EQ(first.substr(2, 1) + first.substr(5, 1), "::");
  EXPECT_EQ(first.substr(8), " line 15");
  EXPECT_TRUE(s.log.back().ends_with(" line 74"));
  // The snapshot carries a copy: later lines do not change it.
  Json snap = p.snapshot();
  p.logf("later");
  EXPECT_EQ(snap["log"].size(), 60u);
  EXPECT_TRUE(snap["log"].back().get<std::string>().ends_with("line 74"));
}

TEST(Progress, ReadersSeeConsistentRecords) {
  // Writers keep done == total; a reader must never see them apart.
  Progress p;
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int64_t i = 0; !stop; ++i) {
      p.set([&](ProgressState& s) {
        s.done = i;
        s.total = i;
      });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Json snap = p.snapshot();
    ASSERT_EQ(snap["done"], snap["total"]);
  }
  stop = true;
}

TEST(Progress, AWatcherGetsEveryChangeOnceInOrder) {
  // Changes from another thread as fast as it can make them: a reader polling get() would see a
  // few; the watcher sees each, lines included, until it is taken away.
  Progress p;
  std::vector<int64_t> done;
  std::vector<size_t> lines;
  p.watchForTest([&](const ProgressState& s) {
    done.push_back(s.done);
    lines.push_back(s.log.size());
  });
  std::thread writer([&] {
    for (int64_t i = 1; i <= 1000; ++i) p.set([&](ProgressState& s) { s.done = i; });
    p.logf("finished");
  });
  writer.join();
  p.watchForTest(nullptr);
  p.set([](ProgressState& s) { s.done = 0; });
  ASSERT_EQ(done.size(), 1001u);
  for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(done[i], i + 1);
  EXPECT_EQ(done.back(), 1000);
  EXPECT_EQ(lines.back(), 1u);
  EXPECT_EQ(lines[999], 0u);
}

}  // namespace
}  // namespace tavrin
