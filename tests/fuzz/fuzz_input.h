// What the fuzz targets share: a reader that takes choices (a byte, a size) from the front of the
// input and leaves the rest as data, and the abort that tells libFuzzer (or the replay) that a
// fact failed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// Aborts with `what` on standard error when `fact` is false.
inline void require(bool fact, const char* what) {
  if (fact) return;
  std::fprintf(stderr, "fuzz fact failed: %s\n", what);
  std::abort();
}

// How many times an input reached the code under test. A target marks it where the input
// arrives: at the entry point it calls, or behind the gate the input must pass first (a socket
// and its account check, a loopback service). The replay states how many kept inputs got there
// and fails when one no longer does, so a target cannot pass by testing nothing.
inline std::atomic<uint64_t>& reachedCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}
inline void reached() { reachedCount().fetch_add(1, std::memory_order_relaxed); }

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte as a choice; 0 once the input is used up.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Everything not taken yet.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// `text` cut into pieces whose sizes follow `seed` (1 to 64 bytes, or larger runs when the seed's
// top bit is set), as reads from a pipe or a socket would deliver it.
inline std::vector<std::string_view> cuts(std::string_view text, uint8_t seed) {
  std::vector<std::string_view> out;
  uint32_t state = seed * 2654435761u + 1;
  while (!text.empty()) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % 64;
    if (seed & 0x80) n *= 1 + (state >> 8) % 512;
    n = std::min(n, text.size());
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// `text` split at every `sep`: the parts of a multi-file input.
inline std::vector<std::string_view> parts(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace tavrin::fuzz
