// The machine-readable figure line of the benchmark programs, which bench/all collects beside
// their own output: RESULT {"figure", "goal", "anchor", "anchor_value", "ours", "unit", "ratio",
// "met"} on one line; an unknown anchor value, ratio or verdict is null. Benchmarks only.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavrin::bench {

struct Figure {
  std::string figure;  // short name
  std::string goal;    // e.g. "< 3 s"
  std::string anchor;  // what `ours` is compared with
  std::optional<double> anchorValue;
  double ours = 0;
  std::string unit = "ms";
  std::optional<double> ratio;  // unset: ours / anchorValue when both are known
  std::optional<bool> met;
};

inline void printResult(const Figure& f) {
  auto num = [](std::optional<double> v) {
    return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
  };
  std::optional<double> ratio = f.ratio;
  if (!ratio && f.anchorValue && *f.anchorValue != 0) ratio = f.ours / *f.anchorValue;
  const Json line = {{"figure", f.figure},  {"goal", f.goal},
                     {"anchor", f.anchor},  {"anchor_value", num(f.anchorValue)},
                     {"ours", num(f.ours)}, {"unit", f.unit},
                     {"ratio", num(ratio)}, {"met", f.met ? Json(*f.met) : Json(nullptr)}};
  std::printf("RESULT %s\n", toJSON(line).c_str());
  std::fflush(stdout);
}

}  // namespace tavrin::bench
