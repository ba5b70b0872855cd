#include "missions/posts.h"

#include <chrono>
#include <thread>

#include "base/thread_start.h"

namespace tavrin {

using namespace std::chrono_literals;

// No post queue exists yet.
void flushPosts() {}

void startPostFlusher(const Context& ctx) {
  startThread([ctx] {
    while (sleepFor(ctx, 5s)) flushPosts();
  }).detach();
}

}  // namespace tavrin
