/*
 * Turns the text printed by outside tools into GPU records and a driver number. Both listing
 * parsers cut the output at newlines and judge each line alone, so one that does not fit is
 * dropped without losing its neighbours. Numbers pass through one strict reader, and its callers
 * turn a refusal into 0.
 */
#include "runtime/hardware/hardware_parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace tavrin {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty parts are kept, so "" gives one part and "566.14." gives three. The parts are views into s
// and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Plain decimal digits only (no sign, no blanks); nothing on anything else or on overflow.
std::optional<int64_t> digitsValue(std::string_view s) {
  // from_chars alone would accept a leading minus; this check turns "-5" away first.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<GPU> parseNvidiaSMI(std::string_view output) {
  std::vector<GPU> gpus;
  for (std::string_view line : split(output, '\n')) {
    auto f = split(line, ',');
    if (f.size() < 4) continue;
    GPU g;
    g.name = std::string(trim(f[0]));
    g.vram_mb = digitsValue(trim(f[1])).value_or(0);
    g.free_mb = digitsValue(trim(f[2])).value_or(0);
    g.driver = std::string(trim(f[3]));
    g.vendor = "nvidia";
    g.integrated = false;
    g.source = "nvidia-smi";
    gpus.push_back(std::move(g));
  }
  return gpus;
}

int nvidiaDriverMajor(std::string_view version) {
  auto parts = split(version, '.');
  std::string_view major;
  // Declared outside the branch because major may view it until digitsValue has read it.
  std::string joined;
  if (parts.size() == 2 || parts.size() == 3) {
    major = parts[0];
  } else if (parts.size() == 4) {
    joined = std::string(parts[2]) + std::string(parts[3]);
    major = joined;
    // "15" and "5222" join to "155222"; five from the end of six is index 1, and three characters
    // from there give "552".
    if (joined.size() > 4) major = std::string_view(joined).substr(joined.size() - 5, 3);
  } else {
    return 0;
  }
  auto v = digitsValue(major);
  // The limit keeps the cast to int in range.
  if (!v || *v > 1'000'000) return 0;
  return static_cast<int>(*v);
}

std::string vendorOf(std::string_view name) {
  std::string n = lowerASCII(name);
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  if (has("nvidia") || has("geforce") || has("quadro") || has("rtx")) return "nvidia";
  if (has("amd") || has("radeon")) return "amd";
  if (has("intel")) return "intel";
  return "other";
}

std::vector<GPU> parseEngineDevices(std::string_view output) {
  // Built once, on the first call. The lazy name must be followed by the sizes, so it runs past
  // "(R)" in an Intel name and leaves out the blanks before the last parenthesis.
  static const RE2 kLine(R"(^\s*([A-Za-z]+)(\d+):\s*(.+?)\s*\((\d+) MiB,\s*(\d+) MiB free\))");
  std::vector<GPU> gpus;
  for (std::string_view line : split(output, '\n')) {
    std::string backend, number, name, total, free;
    if (!RE2::PartialMatch(line, kLine, &backend, &number, &name, &total, &free)) continue;
    GPU g;
    g.name = name;
    g.vendor = vendorOf(name);
    g.vram_mb = digitsValue(total).value_or(0);
    g.free_mb = digitsValue(free).value_or(0);
    g.source = "engine:" + backend;
    g.integrated = false;
    gpus.push_back(std::move(g));
  }
  return gpus;
}

}  // namespace tavrin
