// JSON reading figures: parseJSON beside plain nlohmann::json::parse on the same bytes, for one
// wide object, wide objects nested 64 deep, and an array of small records. The insertion-ordered
// DOM that nlohmann builds for ordered_json is shown on a smaller wide object for scale (it
// searches the object once per member). Prints its figures; run from the Release build:
//   build-release/bench/tavrin_bench_json
#include "base/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_result.h"
#include "bench_time.h"

using namespace tavrin;

namespace {

using bench::medianMs;

// {"0": 0, "1": 1, ...} as Python's json.dumps writes it.
std::string wideObject(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) s += ", ";
    s += "\"" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return s + "}";
}

// `levels` objects of `width` members each, every one holding the next in its last member.
std::string nestedWide(int levels, int width) {
  std::string s;
  for (int l = 0; l < levels; ++l) {
    s += "{";
    for (int k = 0; k < width; ++k)
      s += "\"member" + std::to_string(k) + "\":" + std::to_string(l) + ",";
    s += "\"next\":";
  }
  s += "null";
  s.append(static_cast<size_t>(levels), '}');
  return s;
}

// Chat-message-like records.
std::string records(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"id\":\"" + std::to_string(1000000 + i) +
         "\",\"role\":\"assistant\",\"content\":"
         "\"The answer is in the file, and the model said so quickly.\",\"time\":" +
         std::to_string(1700000000 + i) + ",\"stats\":{\"tokens\":120,\"tps\":18.5}}";
  }
  return s + "]";
}

void compare(const char* what, const std::string& text, int runs, bool withOrdered) {
  double ours = medianMs(runs, [&] {
    auto v = parseJSON(text);
    if (!v) std::abort();
  });
  double plain = medianMs(runs, [&] {
    auto v = nlohmann::json::parse(text);
    if (v.is_null()) std::abort();
  });
  std::printf("%-44s %6.2f MB  parseJSON %8.2f ms  nlohmann::json %8.2f ms  ratio %.2f\n", what,
              text.size() / 1e6, ours, plain, ours / plain);
  bench::printResult({.figure = std::string("parseJSON, ") + what,
                      .goal = "-",
                      .anchor = "nlohmann::json",
                      .anchorValue = plain,
                      .ours = ours});
  if (withOrdered) {
    double ordered = medianMs(std::max(1, runs / 5), [&] {
      auto v = nlohmann::ordered_json::parse(text);
      if (v.is_null()) std::abort();
    });
    std::printf("%-44s %6s     insertion-ordered DOM %8.2f ms  ratio %.2f\n", "", "", ordered,
                ordered / plain);
  }
}

}  // namespace

int main() {
  compare("one object of 100,000 keys", wideObject(100000), 11, false);
  compare("one object of 10,000 keys", wideObject(10000), 11, true);
  compare("64 levels of objects with 1,000 members", nestedWide(64, 1000), 11, false);
  compare("20,000 small records", records(20000), 11, false);
  return 0;
}
