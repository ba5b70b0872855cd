#include "missions/posts.h"

#include <chrono>
#include <thread>

namespace tavrin {

using namespace std::chrono_literals;

// No post queue exists yet.
void flushPosts() {}

void startPostFlusher(const Context& ctx) {
  std::thread([ctx] {
    while (sleepFor(ctx, 5s)) flushPosts();
  }).detach();
}

}  // namespace tavrin
