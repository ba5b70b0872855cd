#include "base/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace tavrin {
namespace {

// Two fields a writer always sets alike: a reader never sees them apart.
struct Pair {
  std::string a = "0";
  std::string b = "0";
};

TEST(Guarded, ReadersGetWholeCopiesWhileAWriterReplacesTheValue) {
  Guarded<Pair> slot;
  Pair first = slot.get();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(startThread([&] {
      while (!stop) {
        Pair p = slot.get();
        if (p.a != p.b) ++torn;
      }
    }));
  }
  for (int i = 1; i <= 20000; ++i) {
    // Long enough that a copy outside the lock would often see half of a change.
    const std::string v(64 + i % 64, static_cast<char>('a' + i % 26));
    slot.set(Pair{v, v});
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(first.a, "0");  // a copy taken earlier keeps its value
  EXPECT_EQ(slot.get().a, std::string(64 + 20000 % 64, static_cast<char>('a' + 20000 % 26)));
}

}  // namespace
}  // namespace tavrin
